// The CUDA engine download against the fake release server over HTTPS:
// refusals before any request, both archives verified and unpacked flat,
// resumed and complete part files, and the release's and the archives'
// faults.

#include "engine/cuda_download.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/release_support.hpp"
#include "engine/state.hpp"
#include "foundation/digest.hpp"
#include "profile/profile_env.hpp"
#include "server/sidecar_fixture.hpp"
#include "support/command_call.hpp"

namespace kelno::engine {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ArchiveFormat;
using test::file_item;
using test::folder_item;
using test::link_item;
using test::make_archive;
using Requests = std::vector<std::pair<std::string, std::string>>;

// The two asset names under test, copied into strings so they can be joined into paths and
// messages.
const std::string kServer(kCudaServerAsset);
const std::string kRuntime(kCudaRuntimeAsset);
// The release API path the download asks for first; requests() shows it as the first entry of a
// run.
const std::string kApi = "/repos/ggml-org/llama.cpp/releases/tags/b11583";

// Runs the download against a fake HTTPS release server on a FakeMachine that has an NVIDIA card
// and a fake nvidia-smi.
class CudaDownload : public testing::FakeMachine {
protected:
    void SetUp() override {
        // The base SetUp has to run first, since sign_in, add_card and fake_smi work on the
        // machine it prepares.
        FakeMachine::SetUp();
        ASSERT_TRUE(server_.up());
        sign_in();
        app_.events = &events_;
        // KELNO_BIN_DIR names a tools folder that does not exist yet; the refusal test checks that
        // it is never created.
        bin_.emplace("KELNO_BIN_DIR", tools().string());
        add_card("card0", "0x10de", "0x2684");
        fake_smi("printf 'NVIDIA GeForce RTX 4090, 24564\\n'");
        // The server archive nests its files under build/bin/ and holds an executable with mode
        // 0755 and a symlink, so the tests can check that the prefix is stripped and mode and link
        // survive.
        server_archive_ = make_archive(
            {folder_item("build/"), folder_item("build/bin/"),
             file_item("build/bin/llama-server", "server", 0755), file_item("build/bin/libggml.so.0", "ggml"),
             link_item("build/bin/libggml.so", "libggml.so.0")},
            ArchiveFormat::tar_gz);
        // The runtime archive has one library in a lib/ subfolder, which ends up flat in cudart/
        // with the others.
        runtime_archive_ = make_archive({file_item("libcudart.so.13", "a"), file_item("libcublas.so.13", "b"),
                                         file_item("lib/libcublasLt.so.13", "c")},
                                        ArchiveFormat::tar_gz);
        // Both archives sit at dl/<name> on the fake server; list_both points the release listing
        // there.
        server_.put("dl/" + kServer, server_archive_);
        server_.put("dl/" + kRuntime, runtime_archive_);
    }
    void TearDown() override {
        // The sidecar process is released before the fake machine is torn down.
        app_.states.sidecar.process.reset();
        FakeMachine::TearDown();
    }

    fs::path tools() const { return dir_ / "tools"; }
    // Part files go in temp_ as kelno-<asset>.part; the download resumes from them and removes
    // them once unpacked.
    fs::path part(const std::string& asset) const { return temp_.path() / ("kelno-" + asset + ".part"); }

    // Both assets listed with their digests, downloadable at `prefix`dl/<name>.
    void list_both(const std::string& prefix = "") {
        // The listing holds a decoy "other.zip" before the two real assets, each with its SHA-256
        // and size; `prefix` picks fake server behaviours such as "slow/" or "norange/".
        server_.put_release(
            "ggml-org/llama.cpp", "b11583",
            {{"other.zip", "", 1, ""},
             {kServer, sha256_hex(server_archive_), server_archive_.size(), prefix + "dl/" + kServer},
             {kRuntime, sha256_hex(runtime_archive_), runtime_archive_.size(), prefix + "dl/" + kRuntime}});
    }

    CommandResult run() {
        // Without a signed-in account the download is never called and the account error is
        // returned as the command's failure.
        auto account = app_.account();
        if (!account) return fail(account.error());
        return download_cuda_engine(app_, *account, server_.access(temp_.path()));
    }

    // The states of the events so far, "Качаем" left out (its count depends on timing).
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (const auto& [name, payload] : events_.take()) {
            EXPECT_EQ(name, "engine://progress");
            if (payload["state"] != "Качаем") out.push_back(payload["state"]);
        }
        return out;
    }

    test::ReleaseServer server_;
    test::EventLog events_;
    test::TempDir temp_;
    std::optional<test::ScopedEnv> bin_;
    std::string server_archive_;
    std::string runtime_archive_;
};

TEST_F(CudaDownload, RefusedBeforeAnyRequestWithoutAnNvidiaCardOrWithAModelRunning) {
    list_both();
    // A model server holds the engine's files.
    const fs::path model = dir_ / "tiny.gguf";
    test::write_gguf(model);
    LaunchPlan plan;
    plan.executable = test::fake_llama_path();
    // emplace_back returns the new element, so the launch folder and the only library folder are
    // both the fake server's own folder.
    plan.folder = plan.library_dirs.emplace_back(plan.executable.parent_path());
    plan.runtime_id = plan.runtime_name = "fake";
    plan.backend = "cpu";
    recipes::Recipe recipe;
    recipe.name = "Tiny";
    recipe.file = "tiny.gguf";
    recipe.context = 32768;
    LaunchContext context;
    context.limits = test::short_limits();
    context.ram_mib = 32768;
    // Starting a real fake server and storing it in the sidecar state makes "a model is running"
    // true for the download.
    auto started = spawn_llama_server(plan, recipe, model, static_cast<std::uint16_t>(test::free_port()),
                                      false, context);
    ASSERT_TRUE(started) << started.error();
    app_.states.sidecar.process = std::move(*started);
    EXPECT_EQ(test::error_or_answer(run()),
              "остановите модель: она держит файлы движка, их нельзя заменить на ходу");
    // The process is dropped so the next refusal comes only from the card.
    app_.states.sidecar.process.reset();

    fs::remove_all(sys() / "class/drm/card0");
    add_card("card0", "0x1002", "0x73bf", 16ull << 30);
    // The refusal quotes the visible GPU name, read back from the profile rather than written out
    // here.
    const std::string amd = current_profile().hardware.gpu_name;
    EXPECT_EQ(test::error_or_answer(run()), "на этой машине нет карты NVIDIA (видимая: «" + amd +
                                                "»), библиотеки CUDA не нужны и не качаются");
    // Neither refusal made a request, sent an event or created the tools folder.
    EXPECT_EQ(server_.requests(), Requests{});
    EXPECT_TRUE(events_.take().empty());
    EXPECT_FALSE(fs::exists(tools()));
}

TEST_F(CudaDownload, BothArchivesVerifiedAndUnpackedFlat) {
    list_both();
    const Json status = test::parsed_answer<Json>("engine_download_cuda", run());
    EXPECT_EQ(status["found"], true);
    // The status reports the server in the flat llama/ folder, with no build/bin/ left in the
    // path.
    EXPECT_EQ(status["path"], (tools() / "llama/llama-server").string());
    EXPECT_EQ(status["cudaPresent"], true);
    EXPECT_EQ(status["cudaNeeded"], false);
    EXPECT_EQ(status["gpuVendor"], "nvidia");
    EXPECT_EQ(test::tree_of(tools()),
              (std::vector<std::string>{
                  "cudart/", "cudart/libcublas.so.13", "cudart/libcublasLt.so.13", "cudart/libcudart.so.13",
                  "llama/", "llama/libggml.so -> libggml.so.0", "llama/libggml.so.0", "llama/llama-server"}));
    // The executable keeps the 0755 mode it had inside the archive.
    EXPECT_EQ(fs::status(tools() / "llama/llama-server").permissions(), fs::perms(0755));
    // Both part files are gone from the temp folder once unpacking succeeded.
    EXPECT_TRUE(fs::is_empty(temp_.path()));

    const auto events = events_.take();
    ASSERT_EQ(events.size(), 5u);
    // The first event lists every asset of the release, the decoy included.
    EXPECT_EQ(events[0].second, (Json{{"state", "Ищем"}, {"активы", {"other.zip", kServer, kRuntime}}}));
    EXPECT_EQ(events[1].second,
              (Json{{"state", "Распаковка"}, {"файл", kServer}, {"куда", (tools() / "llama").string()}}));
    EXPECT_EQ(events[3].second,
              (Json{{"state", "Распаковка"}, {"файл", kRuntime}, {"куда", (tools() / "cudart").string()}}));
    EXPECT_EQ(events[4].second,
              (Json{{"state", "Готово"}, {"в_какую_папку", (tools() / "cudart").string()}}));
    // Each asset was fetched once with no Range header, after a single release lookup.
    EXPECT_EQ(server_.requests(), (Requests{{kApi, ""}, {"/dl/" + kServer, ""}, {"/dl/" + kRuntime, ""}}));
}

TEST_F(CudaDownload, PartFilesAreResumedOrTrusted) {
    // A complete part file costs no request; a partial one is resumed.
    list_both("slow/");
    // A part file as large as the listed size costs no request: only the release and the runtime
    // are asked for below.
    test::write_file(part(kServer), server_archive_);
    // 100 bytes already on disk turn into "bytes=100-", and every progress event counts past those
    // bytes towards the full size.
    test::write_file(part(kRuntime), runtime_archive_.substr(0, 100));
    ASSERT_TRUE(run());
    EXPECT_EQ(server_.requests(), (Requests{{kApi, ""}, {"/slow/dl/" + kRuntime, "bytes=100-"}}));
    const auto events = events_.take();
    ASSERT_GE(events.size(), 5u);
    // No download happened for the server archive, so its unpacking comes right after the search.
    EXPECT_EQ(events[1].second["state"], "Распаковка");  // straight after "Ищем"
    bool resumed = false;
    for (const auto& [name, payload] : events) {
        if (payload["state"] != "Качаем") continue;
        EXPECT_GT(payload["скачано"].get<std::uint64_t>(), 100u) << payload;
        EXPECT_EQ(payload["всего"], runtime_archive_.size());
        resumed = true;
    }
    EXPECT_TRUE(resumed);
    EXPECT_FALSE(fs::exists(part(kServer)));
    EXPECT_FALSE(fs::exists(part(kRuntime)));

    // A server that ignores the Range: the part file is written anew.
    list_both("norange/slow/");
    // This part file is 22 bytes, hence the "bytes=22-" request below.
    test::write_file(part(kServer), "garbage-to-be-replaced");
    // A part file larger than the listed size is dropped, so the runtime request carries no Range
    // at all.
    test::write_file(part(kRuntime), std::string(runtime_archive_.size() + 7, 'x'));  // larger: dropped
    ASSERT_TRUE(run());
    std::vector<std::uint64_t> first_counts;
    for (const auto& [name, payload] : events_.take()) {
        if (payload["state"] == "Качаем") first_counts.push_back(payload["скачано"]);
    }
    ASSERT_FALSE(first_counts.empty());
    // The first progress count falls below the archive's size, so the full answer to the ignored
    // Range was counted from zero rather than after the 22 stale bytes.
    EXPECT_LT(first_counts.front(), server_archive_.size());
    const auto requests = server_.requests();
    // Only the last three requests belong to this run, since the log still holds the first one.
    EXPECT_EQ(
        Requests(requests.end() - 3, requests.end()),
        (Requests{
            {kApi, ""}, {"/norange/slow/dl/" + kServer, "bytes=22-"}, {"/norange/slow/dl/" + kRuntime, ""}}));
    // The server unpacked from the fresh bytes, not from the stale part file.
    EXPECT_EQ(test::read_file(tools() / "llama/llama-server"), "server");

    // A part file that is a link is never written through.
    test::TempDir elsewhere;
    const fs::path victim = elsewhere.path() / "victim";
    test::write_file(victim, "keep");
    // The part file is a symlink to a file outside the temp folder.
    fs::create_symlink(victim, part(kServer));
    list_both();
    // Opening refuses to follow the link, so the download stops there with the system's error
    // text.
    EXPECT_EQ(test::error_or_answer(run()), "не удалось открыть " + part(kServer).string() +
                                                ": Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(test::read_file(victim), "keep");
}

TEST_F(CudaDownload, FaultsOfTheReleaseAndTheArchives) {
    // The suffix naming the release page that several "missing file" errors carry.
    const std::string page = ". Проверь https://github.com/ggml-org/llama.cpp/releases/tag/b11583";
    const std::string api_url = server_.base() + kApi;
    // Archive with folders only and no files.
    const std::string only_folders =
        make_archive({folder_item("bin/"), folder_item("lib/")}, ArchiveFormat::tar_gz);
    // A zip with one entry whose path climbs out of the target folder.
    const std::string unsafe =
        make_archive({file_item("ok", "x"), file_item("../escape", "x")}, ArchiveFormat::zip);
    // A tar whose one symlink points to an absolute path outside the target folder.
    const std::string outward = make_archive({link_item("libcuda.so", "/etc/passwd")}, ArchiveFormat::tar_gz);
    server_.put("dl/only-folders", only_folders);
    server_.put("dl/unsafe", unsafe);
    server_.put("dl/outward", outward);
    const auto digest_of = [](const std::string& bytes) { return sha256_hex(bytes); };
    using Asset = test::ReleaseServer::Asset;
    // A server asset whose digest and size match the real archive, used where only the runtime
    // entry is at fault.
    const Asset good_server{kServer, digest_of(server_archive_), server_archive_.size(), ""};

    struct Case {
        std::string what;
        // nullopt: no listing, so the API answers 404; empty text: the listing is built from
        // `assets`; any other text: written as the raw listing.
        std::optional<std::string> release;  // the listing's text; none: no release
        std::vector<Asset> assets;           // used when `release` is empty text
        std::string error;
        // Whether the server archive's part file is left behind: true for faults found after its
        // bytes were saved, so a later run can resume or check them again.
        bool part_kept = false;  // the first archive's part file
    };
    const Case cases[] = {
        {"no release",
         std::nullopt,
         {},
         "GitHub отказал в запросе релиза b11583: HTTP status client error (404 Not Found) for url (" +
             api_url + ")"},
        {"not json", "<html>", {}, "релиз b11583 не разобран: "},
        {"no assets key", R"({"tag_name": "b11583"})", {}, "в релизе b11583 нет списка файлов"},
        {"assets not a list", R"({"assets": {}})", {}, "в релизе b11583 нет списка файлов"},
        {"empty list", R"({"assets": []})", {}, "в релизе b11583 нет файла " + kServer + page},
        {"runtime without a size",
         "",
         {good_server, {kRuntime, digest_of(runtime_archive_), std::nullopt, ""}},
         "в релизе b11583 нет файла " + kRuntime + page},
        {"no digest",
         "",
         {{kServer, "", server_archive_.size(), ""}},
         "в релизе b11583 нет SHA-256 файла " + kServer + ": непроверенный движок не устанавливается"},
        {"other digest",
         "",
         {{kServer, std::string(64, 'c'), server_archive_.size(), ""}},
         kServer + ": SHA-256 не совпал: ожидался " + std::string(64, 'c') + ", получен " +
             digest_of(server_archive_)},
        {"404 asset",
         "",
         {{kServer, digest_of(server_archive_), server_archive_.size(), "dl/gone"}},
         "сервер ответил 404 на " + kServer},
        {"listed larger",
         "",
         {{kServer, digest_of(server_archive_), server_archive_.size() + 5, ""}},
         kServer + ": ждали " + std::to_string(server_archive_.size() + 5) + " байт, пришло " +
             std::to_string(server_archive_.size()) + ". Файл сохранён для докачки",
         true},
        {"cut short",
         "",
         {{kServer, digest_of(server_archive_), server_archive_.size(), "short/dl/" + kServer}},
         "загрузка " + kServer + " прервана: ",
         true},
        {"only folders",
         "",
         {{kServer, digest_of(only_folders), only_folders.size(), "dl/only-folders"}},
         "в " + part(kServer).string() + " не нашлось ни одного файла",
         true},
        {"unsafe name",
         "",
         {{kServer, digest_of(unsafe), unsafe.size(), "dl/unsafe"}},
         "архив содержит небезопасный путь",
         true},
        {"link outward",
         "",
         {{kServer, digest_of(outward), outward.size(), "dl/outward"}},
         "архив содержит небезопасный путь",
         true},
    };
    for (const auto& c : cases) {
        // Removing the listing and the part file before each case keeps faults from carrying over
        // between cases.
        fs::remove_all(server_.root() / "repos");
        fs::remove(part(kServer));
        if (c.release && c.release->empty())
            server_.put_release("ggml-org/llama.cpp", "b11583", c.assets);
        else if (c.release)
            server_.put("repos/ggml-org/llama.cpp/releases/tags/b11583", *c.release);
        const std::string got = test::error_or_answer(run());
        // Prefixes only, since some messages end with parser or transport detail.
        EXPECT_TRUE(got.starts_with(c.error)) << c.what << ": " << got;
        EXPECT_EQ(fs::exists(part(kServer)), c.part_kept) << c.what;
        // No case gets as far as the runtime folder, and none reports "Готово".
        EXPECT_FALSE(fs::exists(tools() / "cudart")) << c.what;
        for (const auto& [name, payload] : events_.take()) EXPECT_NE(payload["state"], "Готово") << c.what;
    }
    // The runtime asset without a size failed after the server build was unpacked.
    EXPECT_EQ(test::read_file(tools() / "llama/llama-server"), "server");
}

}  // namespace
}  // namespace kelno::engine
