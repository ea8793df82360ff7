// Installing a runtime over loopback HTTPS from the fake release server:
// the refusals before any request, a verified install that the model start
// then runs, unsafe archives refused whole, the digest checks, and what a
// failed or interrupted install leaves behind.

#include "engine/runtime_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/command_entries.hpp"
#include "engine/fallback.hpp"
#include "engine/release_support.hpp"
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

// Builds a manifest whose id, name and version all come from `version`. The default "b1" gives id
// "llama.cpp-cpu-b1", and with engine "llama.cpp" and backend "cpu" the install lands in
// llama.cpp/cpu/b1 under runtimes(), which is where the later tests look for it.
RuntimeManifest test_manifest(std::string version = "b1") {
    RuntimeManifest m;
    m.id = "llama.cpp-cpu-" + version;
    m.name = "llama.cpp CPU (" + version + ")";
    m.engine = "llama.cpp";
    m.backend = "cpu";
    m.version = std::move(version);
    m.executable = "llama-server";
    m.required_files = {"llama-server", "libllama.so"};
    return m;
}

// Each test runs signed in. Progress events are captured in events_, and temp_ is the download
// area that is handed to server_.access, which expect_nothing_left requires to be empty after a
// failure.
class RuntimeInstall : public testing::FakeMachine {
protected:
    void SetUp() override {
        FakeMachine::SetUp();
        // Every URL is built from server_.base(), so a server that did not start would make every
        // case fail for the wrong reason; the assert stops the test here instead.
        ASSERT_TRUE(server_.up());
        sign_in();
        // This must be set before any install so that the progress events of install_runtime are
        // recorded for the event checks.
        app_.events = &events_;
        // temp_ has to exist because expect_nothing_left calls is_empty on it, which reports an
        // error on a missing folder.
        fs::create_directories(temp_.path());
        // An empty tools folder: the legacy row is missing, so only installed
        // runtimes can be launched.
        fs::create_directories(dir_ / "tools");
        // bin_ is optional so the variable can be set only after FakeMachine::SetUp has given dir_
        // its value; KELNO_BIN_DIR points the application at the empty tools folder.
        bin_.emplace("KELNO_BIN_DIR", (dir_ / "tools").string());
    }

    // The same root that install writes to and that tree_of and expect_nothing_left inspect.
    fs::path runtimes() const { return dir_ / "Kelno/data/runtimes"; }

    // Serves `bytes` at /dl/<name> and answers its URL.
    std::string serve(const std::string& name, std::string_view bytes) {
        // The server stores the path without a leading slash, and the URL adds it back.
        server_.put("dl/" + name, bytes);
        return server_.base() + "/dl/" + name;
    }

    // The account is read first; with nobody signed in, its error comes back as the failed result
    // and the server is never contacted. The download runs through temp_, which is why a leftover
    // archive would show up there.
    CommandResult install(const std::string& url, const std::string& sha256,
                          const RuntimeManifest& manifest = test_manifest()) {
        auto account = app_.account();
        if (!account) return fail(account.error());
        return install_runtime(app_, *account, {url, sha256, manifest}, server_.access(temp_.path()),
                               runtimes());
    }

    // What a failed install may not leave: a staging folder, a runtime
    // folder, a temporary archive.
    void expect_nothing_left(const std::string& what) {
        // The runtimes folder may not exist yet before the first install, so it only has to be
        // empty if it exists; is_empty would throw on a missing path.
        std::error_code ec;
        EXPECT_TRUE(!fs::exists(runtimes()) || fs::is_empty(runtimes())) << what;
        // With `ec`, an error on temp_ makes is_empty return false, so a missing temp folder fails
        // the check instead of throwing.
        EXPECT_TRUE(fs::is_empty(temp_.path(), ec)) << what;
    }

    test::ReleaseServer server_;
    test::EventLog events_;
    test::TempDir temp_;
    std::optional<test::ScopedEnv> bin_;
};

// Every case must be refused before any HTTP request; the empty request log after the loop proves
// it.
TEST_F(RuntimeInstall, RefusesBadRequestsBeforeAnyRequest) {
    const std::string bytes = make_archive({file_item("llama-server", "x", 0755)}, ArchiveFormat::zip);
    const std::string url = serve("rt.zip", bytes);
    const std::string digest = sha256_hex(bytes);
    // An existing version folder makes the last case meet an install that is already there,
    // without any download.
    fs::create_directories(runtimes() / "llama.cpp/cpu/b-installed");

    // Copies the default manifest and applies one change, so each case differs from a valid
    // request in exactly one field.
    auto with = [](auto change) {
        RuntimeManifest m = test_manifest();
        change(m);
        return m;
    };
    struct Case {
        std::string url;
        std::string sha256;
        RuntimeManifest manifest;
        std::string error;
    };
    // The refusal texts shared by several cases.
    const std::string https = "runtime можно загружать только по HTTPS";
    const std::string bad_digest = "некорректный SHA-256 runtime";
    const Case cases[] = {
        {"http" + url.substr(5), digest, test_manifest(), https},
        {" " + url, digest, test_manifest(), https},
        {"HTTPS" + url.substr(5), digest, test_manifest(), https},
        {"https:/", digest, test_manifest(), https},
        {url, digest, with([](auto& m) { m.version = ".."; }), "недопустимый компонент version"},
        {url, digest, with([](auto& m) { m.backend = "cpu/x"; }), "недопустимый компонент backend"},
        {url, digest, with([](auto& m) { m.backend = "c:"; }), "недопустимый компонент backend"},
        {url, digest, with([](auto& m) { m.engine = "llama\x7f"; }), "недопустимый компонент engine"},
        {url, digest, with([](auto& m) { m.id = ""; }), "недопустимый компонент id"},
        {url, digest.substr(1), test_manifest(), bad_digest},
        {url, digest + "0", test_manifest(), bad_digest},
        {url, "g" + digest.substr(1), test_manifest(), bad_digest},
        // No digest, and the address is no release download to ask about.
        {url, "  ", test_manifest(), bad_digest},
        // Installed already: refused whatever the id.
        {url, digest, with([](auto& m) {
             m.id = "other";
             m.version = "b-installed";
         }),
         "эта версия runtime уже установлена как общий ресурс; перезапись запрещена"},
    };
    for (const auto& c : cases) {
        // The stream adds the URL and digest to a failure message, so the failing case can be told
        // apart.
        EXPECT_EQ(test::error_or_answer(install(c.url, c.sha256, c.manifest)), c.error)
            << c.url << " " << c.sha256;
    }
    // The server saw no request at all across every case.
    EXPECT_EQ(server_.requests(), (std::vector<std::pair<std::string, std::string>>{}));
    EXPECT_TRUE(events_.take().empty());
    // Only the pre-created folders remain, so no refused case created or removed anything.
    EXPECT_EQ(test::tree_of(runtimes()),
              (std::vector<std::string>{"llama.cpp/", "llama.cpp/cpu/", "llama.cpp/cpu/b-installed/"}));

    // The command reads its arguments first, then asks for a signed-in user.
    const auto entries = commands::implemented_entries();
    // A complete, valid request as the command receives it. The manifest goes through
    // runtime_manifest_json, so its field names are the ones the command parses.
    const std::string payload = Json{{"url", url},
                                     {"sha256", digest},
                                     {"manifest", Json::parse(runtime_manifest_json(test_manifest()))}}
                                    .dump();
    // While still signed in, a payload without sha256 is refused by the argument reader with its
    // own text.
    EXPECT_EQ(test::error_text("runtime_install",
                               test::run_command(entries, app_, "runtime_install", R"({"url":"x"})")),
              "command runtime_install missing required key sha256");
    sign_out();
    // The same valid payload that would install is now refused only for the missing sign-in.
    EXPECT_EQ(
        test::error_text("runtime_install", test::run_command(entries, app_, "runtime_install", payload)),
        "требуется вход в Kelno");
}

TEST_F(RuntimeInstall, InstallsAVerifiedArchiveThatTheModelStartRuns) {
    // The archive's server program is the fake llama binary, so the sidecar start at the end has
    // something real to run.
    const std::string server_program = test::read_file(test::fake_llama_path());
    ASSERT_FALSE(server_program.empty());
    // The archive holds a symlink, an explicit folder entry, and a manifest.json of its own that
    // must not survive.
    const std::string bytes = make_archive(
        {file_item("llama-server", server_program, 0755), file_item("libllama.so.0", "lib"),
         link_item("libllama.so", "libllama.so.0"), file_item("manifest.json", "{\"from\": \"the archive\"}"),
         folder_item("share/"), file_item("share/notes.txt", "n")},
        ArchiveFormat::zip);
    const std::string url = serve("llama-b1-bin-ubuntu-x64.zip", bytes);
    // The digest is sent in upper case and wrapped in a tab, spaces and a newline, so the install
    // has to trim it and compare it without regard to case.
    std::string upper = sha256_hex(bytes);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // The success answer is the list of runtime rows after the install.
    const Json rows = test::parsed_answer<Json>("runtime_install", install(url, "\t " + upper + " \n"));
    const fs::path target = runtimes() / "llama.cpp/cpu/b1";
    ASSERT_EQ(rows.size(), 2u);
    // The legacy row is listed first even though the tools folder is empty.
    EXPECT_EQ(rows[0]["id"], kLegacyRuntimeId);
    EXPECT_EQ(rows[1]["id"], "llama.cpp-cpu-b1");
    EXPECT_EQ(rows[1]["status"], "installed");
    EXPECT_EQ(rows[1]["path"], target.string());
    EXPECT_EQ(rows[1]["executable"], (target / "llama-server").string());

    // The manifest comes from the request, never from the archive.
    EXPECT_EQ(test::read_file(target / "manifest.json"),
              "{\n"
              "  \"id\": \"llama.cpp-cpu-b1\",\n"
              "  \"name\": \"llama.cpp CPU (b1)\",\n"
              "  \"engine\": \"llama.cpp\",\n"
              "  \"backend\": \"cpu\",\n"
              "  \"version\": \"b1\",\n"
              "  \"executable\": \"llama-server\",\n"
              "  \"required_files\": [\n"
              "    \"llama-server\",\n"
              "    \"libllama.so\"\n"
              "  ],\n"
              "  \"requires_cuda\": false,\n"
              "  \"requires_vendor\": null,\n"
              "  \"requires_vulkan\": false\n"
              "}");
    // tree_of lists folders with a trailing slash and links as "name -> target", so the archive's
    // link stayed a link inside the version folder.
    EXPECT_EQ(test::tree_of(runtimes()),
              (std::vector<std::string>{"llama.cpp/", "llama.cpp/cpu/", "llama.cpp/cpu/b1/",
                                        "llama.cpp/cpu/b1/libllama.so -> libllama.so.0",
                                        "llama.cpp/cpu/b1/libllama.so.0", "llama.cpp/cpu/b1/llama-server",
                                        "llama.cpp/cpu/b1/manifest.json", "llama.cpp/cpu/b1/share/",
                                        "llama.cpp/cpu/b1/share/notes.txt"}));
    // The temporary archive is removed after a successful install too.
    EXPECT_TRUE(fs::is_empty(temp_.path()));

    const auto events = events_.take();
    // There must be at least one download event, then one for extracting and one for done.
    ASSERT_GE(events.size(), 3u);
    for (const auto& [name, payload] : events) EXPECT_EQ(name, "runtime://progress");
    const Json last_download{{"state", "downloading"},
                             {"id", "llama.cpp-cpu-b1"},
                             {"downloaded", bytes.size()},
                             {"total", bytes.size()}};
    // The last download event reports downloaded equal to total, both the archive's size in bytes.
    EXPECT_EQ(events[events.size() - 3].second, last_download);
    EXPECT_EQ(events[events.size() - 2].second, (Json{{"state", "extracting"}, {"id", "llama.cpp-cpu-b1"}}));
    EXPECT_EQ(events.back().second, (Json{{"state", "done"}, {"id", "llama.cpp-cpu-b1"}}));
    // Every event before the last three is a download event; none comes out of order.
    for (std::size_t i = 0; i + 3 < events.size(); ++i) EXPECT_EQ(events[i].second["state"], "downloading");

    // The model start finds the new runtime in the list and runs its server.
    const fs::path model = dir_ / "tiny.gguf";
    // With nothing in the tools folder, the only runtime this start can use is the one just
    // installed, which the runtime label shows.
    test::write_gguf(model);
    recipes::Recipe recipe;
    recipe.name = "Tiny";
    recipe.file = "tiny.gguf";
    recipe.context = 32768;
    LaunchContext context;
    context.limits = test::short_limits();
    context.ram_mib = 32768;
    // A port that is free right now, so the sidecar can bind it.
    const auto port = static_cast<std::uint16_t>(test::free_port());
    auto account = app_.account();
    ASSERT_TRUE(account);
    auto process = start_sidecar_with_fallback(app_, **account, recipe, model, port, context);
    ASSERT_TRUE(process) << process.error();
    EXPECT_EQ((*process)->runtime, "llama.cpp CPU (b1) (cpu)");
    // Resets the pointer, so the started process object is destroyed inside the test.
    process->reset();
}

TEST_F(RuntimeInstall, UnsafeArchivesAreRefusedWholeAndLeaveNothing) {
    using Kind = test::ArchiveItem::Kind;
    struct Case {
        // The bad entries follow files that have already been written, so a refusal must also
        // remove what was unpacked before it.
        std::vector<test::ArchiveItem> bad;  // after a sound file and folder
        ArchiveFormat format;
    };
    // The cases cover parent climbs, an absolute path, a drive letter, UNC and backslash
    // separators, a link to an absolute path and one climbing out, a hard link, a device node, and
    // a file beneath a link. In the last case "d/x" -> "y/../.." looks lexically as if it ends at
    // the top, but through "d/y" -> ".." it ends above it.
    const Case cases[] = {
        {{file_item("../evil", "x")}, ArchiveFormat::zip},
        {{file_item("../evil", "x")}, ArchiveFormat::tar_gz},
        {{file_item("/abs", "x")}, ArchiveFormat::tar_gz},
        {{file_item("a/../b", "x")}, ArchiveFormat::zip},
        {{file_item("C:/drive", "x")}, ArchiveFormat::zip},
        {{file_item("\\\\share\\x", "x")}, ArchiveFormat::zip},
        {{file_item("a\\..\\b", "x")}, ArchiveFormat::zip},
        {{link_item("etc", "/etc")}, ArchiveFormat::tar_gz},
        {{link_item("lib/up", "../../outside")}, ArchiveFormat::tar_gz},
        {{{Kind::hardlink, "hard", "llama-server", 0644}}, ArchiveFormat::tar_gz},
        {{{Kind::device, "null", "", 0666}}, ArchiveFormat::tar_gz},
        // An entry below a link that stays inside.
        {{link_item("lib/inside", "ok"), file_item("lib/inside/x", "x")}, ArchiveFormat::tar_gz},
        // Climbing on from another link's target: "d/y" is the top itself.
        {{link_item("d/y", ".."), link_item("d/x", "y/../..")}, ArchiveFormat::tar_gz},
    };
    // Gives each archive its own served name, so no case reads another case's bytes.
    int n = 0;
    for (const auto& c : cases) {
        // The name of the last bad entry, used to label failures.
        const std::string what = c.bad.back().name;
        std::vector<test::ArchiveItem> items{file_item("llama-server", "x", 0755), file_item("lib/ok", "x")};
        items.insert(items.end(), c.bad.begin(), c.bad.end());
        const std::string bytes = make_archive(items, c.format);
        // The served name ends in the extension that matches the archive's format.
        const std::string url =
            serve("bad" + std::to_string(n++) + (c.format == ArchiveFormat::zip ? ".zip" : ".tar.gz"), bytes);
        EXPECT_EQ(test::error_or_answer(install(url, sha256_hex(bytes))), "архив содержит небезопасный путь")
            << what;
        // After each refusal there is no runtime folder, no staging folder and no temporary
        // archive.
        expect_nothing_left(what);
    }
}

// Calls extract_runtime_archive directly on a local file, once for each format.
TEST_F(RuntimeInstall, OddNamesLandAsPlainPathsWithoutSpecialBits) {
    for (const auto format : {ArchiveFormat::zip, ArchiveFormat::tar_gz}) {
        // A fresh folder for each format, so the two runs cannot see each other's output.
        const test::TempDir staging;
        // The entries include "./", dot segments, a doubled slash, setuid and setgid modes (04755,
        // 06775) and a relative link.
        const std::string bytes =
            make_archive({folder_item("./"), file_item("llama-server", "x", 04755), file_item("a/./b", "1"),
                          file_item("c//d", "2"), file_item("e/f", "3", 06775), link_item("e/g", "../a/b"),
                          file_item("./h", "4")},
                         format);
        const fs::path archive = staging.path() / "in";
        test::write_file(archive, bytes);
        const fs::path out = staging.path() / "out";
        fs::create_directories(out);
        // The output also gains a manifest.json that the archive did not contain.
        ASSERT_TRUE(extract_runtime_archive(archive, out, test_manifest()));
        // "./" adds nothing, "a/./b" becomes a/b, "c//d" becomes c/d and "./h" becomes h.
        EXPECT_EQ(test::tree_of(out),
                  (std::vector<std::string>{"a/", "a/b", "c/", "c/d", "e/", "e/f", "e/g -> ../a/b", "h",
                                            "llama-server", "manifest.json"}));
        // Reading through the link gets the content of a/b, so the relative target resolves inside
        // the output.
        EXPECT_EQ(test::read_file(out / "e/g"), "1");
        // The mode 04755 lands as 0755 and 06775 lands as 0755, so the special bits and group
        // write are dropped; a/b, given no mode, lands as 0644.
        EXPECT_EQ(fs::status(out / "llama-server").permissions(), fs::perms(0755));
        EXPECT_EQ(fs::status(out / "e/f").permissions(), fs::perms(0755));
        EXPECT_EQ(fs::status(out / "a/b").permissions(), fs::perms(0644));
    }
}

TEST_F(RuntimeInstall, FailuresAfterTheChecksLeaveNothing) {
    const std::string bytes = make_archive({file_item("llama-server", "x", 0755)}, ArchiveFormat::tar_gz);
    const std::string url = serve("rt.tar.gz", bytes);
    // Plain text served with its own correct digest, so the failure can only come from unpacking.
    server_.put("dl/not-an-archive.zip", "plain text");
    const std::string digest = sha256_hex(bytes);
    // A well-formed digest that does not match the archive.
    const std::string wrong = std::string(64, 'a');
    RuntimeManifest no_executable = test_manifest();
    // These three manifests pass the early checks but fail after the download: one has no
    // executable, one names a path the archive lacks, and one climbs out of the folder.
    no_executable.executable.reset();
    RuntimeManifest other_executable = test_manifest();
    other_executable.executable = "bin/llama-server";
    RuntimeManifest outside_executable = test_manifest();
    outside_executable.executable = "../../../../../../etc/passwd";

    struct Case {
        std::string url;
        std::string sha256;
        RuntimeManifest manifest;
        std::string error;
    };
    // A mismatch names both the expected and the received digest. Both HTTP errors carry the
    // status and the URL, and the "/status-503/" path gets a server error from the fake server.
    const Case cases[] = {
        {url, wrong, test_manifest(), "SHA-256 не совпал: ожидался " + wrong + ", получен " + digest},
        {url, digest, no_executable, "manifest не содержит executable"},
        {url, digest, other_executable, "после распаковки executable не найден"},
        {url, digest, outside_executable, "после распаковки executable не найден"},
        {server_.base() + "/dl/missing.zip", digest, test_manifest(),
         "сервер runtime ответил ошибкой: HTTP status client error (404 Not Found) for url (" +
             server_.base() + "/dl/missing.zip)"},
        {server_.base() + "/status-503/rt.zip", digest, test_manifest(),
         "сервер runtime ответил ошибкой: HTTP status server error (503 Service Unavailable) for url (" +
             server_.base() + "/status-503/rt.zip)"},
        {server_.base() + "/dl/not-an-archive.zip", sha256_hex("plain text"), test_manifest(),
         "Unrecognized archive format"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::error_or_answer(install(c.url, c.sha256, c.manifest)), c.error) << c.url;
        // The error text labels which case left something behind.
        expect_nothing_left(c.error);
    }

    // A body cut short: the connection's error, and no archive kept.
    const std::string cut = test::error_or_answer(install(server_.base() + "/short/dl/rt.tar.gz", digest));
    EXPECT_TRUE(cut.starts_with("загрузка runtime прервана: ")) << cut;
    expect_nothing_left(cut);

    // Without an announced length every event says total 0.
    events_.take();
    // The "/nolength/" path sends no announced length, and the install still succeeds.
    ASSERT_TRUE(install(server_.base() + "/nolength/dl/rt.tar.gz", digest));
    for (const auto& [name, payload] : events_.take()) {
        if (payload["state"] == "downloading") {
            EXPECT_EQ(payload["total"], 0) << payload;
        }
    }
}

TEST_F(RuntimeInstall, AStagingFolderOfAnInterruptedInstallIsNeverListed) {
    // What a kill between unpacking and the final move leaves.
    const fs::path staging = runtimes() / ".staging-llama.cpp-cpu-b1-4242-1700000000000000000";
    test::write_file(staging / "manifest.json", runtime_manifest_json(test_manifest()));
    test::write_file(staging / "llama-server", "x");
    test::write_file(staging / "libllama.so", "x");
    auto account = app_.account();
    ASSERT_TRUE(account);
    // Only the legacy row is listed; the staging folder is not read as an installed runtime.
    const auto rows = list_runtimes(app_, **account);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().id, kLegacyRuntimeId);

    // A later install of that build is not blocked by it.
    const std::string bytes = make_archive({file_item("llama-server", "x", 0755)}, ArchiveFormat::zip);
    // The same build installs even with the leftover present.
    EXPECT_TRUE(install(serve("rt.zip", bytes), sha256_hex(bytes)));
}

TEST_F(RuntimeInstall, WithoutADigestTheReleaseNamesIt) {
    const std::string bytes = make_archive({file_item("llama-server", "x", 0755)}, ArchiveFormat::zip);
    // The asset sits at a release download path, so with an empty digest the install asks the
    // release for one.
    const std::string asset_path = "ggml-org/llama.cpp/releases/download/b1/llama-b1-bin-ubuntu-x64.zip";
    server_.put(asset_path, bytes);
    const std::string url = server_.base() + "/" + asset_path;
    // The release-by-tag path derived from the download URL; it is the only request the server
    // should see.
    const std::string api = "/repos/ggml-org/llama.cpp/releases/tags/b1";

    // Listed without a digest: refused, the archive never asked for.
    server_.put_release("ggml-org/llama.cpp", "b1",
                        {{"llama-b1-bin-ubuntu-x64.zip", "", bytes.size(), asset_path}});
    EXPECT_EQ(test::error_or_answer(install(url, "")),
              "в релизе b1 нет SHA-256 файла llama-b1-bin-ubuntu-x64.zip: непроверенный runtime не "
              "устанавливается");
    // Exactly one request, the release lookup; the archive itself was never downloaded.
    EXPECT_EQ(server_.requests(), (std::vector<std::pair<std::string, std::string>>{{api, ""}}));
    expect_nothing_left("no digest");

    // A release that is not there.
    EXPECT_EQ(
        test::error_or_answer(install(server_.base() + "/ggml-org/llama.cpp/releases/download/b9/x.zip", "")),
        "GitHub отказал в запросе релиза b9: HTTP status client error (404 Not Found) for url (" +
            server_.base() + "/repos/ggml-org/llama.cpp/releases/tags/b9)");

    // Listed with its digest: installed.
    server_.put_release("ggml-org/llama.cpp", "b1",
                        {{"llama-b1-bin-ubuntu-x64.zip", sha256_hex(bytes), bytes.size(), asset_path}});
    // An empty digest now takes the digest listed in the release, and the install succeeds.
    EXPECT_TRUE(install(url, ""));
    EXPECT_TRUE(fs::exists(runtimes() / "llama.cpp/cpu/b1/manifest.json"));

    // A digest that the release contradicts is still checked.
    server_.put_release("ggml-org/llama.cpp", "b2",
                        {{"llama-b1-bin-ubuntu-x64.zip", std::string(64, 'b'), bytes.size(), asset_path}});
    server_.put("ggml-org/llama.cpp/releases/download/b2/llama-b1-bin-ubuntu-x64.zip", bytes);
    // The b2 manifest avoids the refusal for the already installed b1. The digest the release
    // lists is enforced like one given in the request.
    EXPECT_EQ(test::error_or_answer(install(
                  server_.base() + "/ggml-org/llama.cpp/releases/download/b2/llama-b1-bin-ubuntu-x64.zip", "",
                  test_manifest("b2"))),
              "SHA-256 не совпал: ожидался " + std::string(64, 'b') + ", получен " + sha256_hex(bytes));
}

}  // namespace
}  // namespace kelno::engine
