// The llama.cpp tool root search, tool and model paths.

#include "engine/tool_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support.hpp"

namespace kelno::engine {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::touch;

// Builds one llama.cpp root: the server under llama/ and the first cuda_libs names of
// kCudaLibraries under cudart/. The cases treat 3 as a complete set and fewer as a root that only
// has the server, so cuda_libs must stay within the size of kCudaLibraries.
void make_root(const fs::path& root, int cuda_libs) {
    touch(root / "llama" / "llama-server");
    for (int i = 0; i < cuda_libs; ++i) touch(root / "cudart" / kCudaLibraries[i]);
}

// Changes the working folder for one scope.
class InFolder {
public:
    // The old folder is saved before the switch so that the destructor can return to it. If
    // current_path(dir) throws, the object is never built and nothing is restored, which is
    // correct because nothing was changed.
    explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    // The working folder belongs to the whole process, so it must be restored even when an
    // assertion ends the test early. Otherwise later tests would resolve relative paths from the
    // wrong folder.
    ~InFolder() { fs::current_path(old_); }

private:
    fs::path old_;
};

TEST(FindLlamaDir, PicksTheFirstCompleteRootElseTheFirstWithTheServer) {
    // The program lives in T/a/b/c/d/e/prog: D = prog, P = e, and the four
    // ancestors after P are d, c, b, a.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int>> roots;  // root under T, CUDA libraries present
        const char* expected;                            // under T
    };
    // Traced: in "a later complete root wins", D/llama has 2 of 3 libraries and e/data/bin has
    // none, so the search passes them and takes a/bin, which has all 3. When every root is
    // incomplete, the first that holds the server wins. When there are no roots at all, the answer
    // is D/llama even though it does not exist.
    const Case cases[] = {
        {"nothing anywhere", {}, "a/b/c/d/e/prog/llama"},
        {"server without CUDA", {{"a/b/c/d/e/bin", 0}}, "a/b/c/d/e/bin"},
        {"a later complete root wins",
         {{"a/b/c/d/e/prog/llama", 2}, {"a/b/c/d/e/data/bin", 0}, {"a/bin", 3}},
         "a/bin"},
        {"two of three libraries", {{"a/b/c/d/e/prog/bin", 2}, {"a/b/data/bin", 2}}, "a/b/c/d/e/prog/bin"},
        {"earlier complete root wins",
         {{"a/b/c/d/e/prog/bin", 3}, {"a/b/c/d/data/bin", 3}},
         "a/b/c/d/e/prog/bin"},
        {"sixth ancestor is not searched", {{"bin", 3}, {"data/bin", 3}}, "a/b/c/d/e/prog/llama"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh temporary tree for each case, so that roots planted by one case cannot decide
        // the next.
        TempDir t;
        for (const auto& [root, libs] : c.roots) make_root(t.path() / root, libs);
        const fs::path program = t.path() / "a/b/c/d/e/prog";
        // With no override the search runs, and the program folder itself need not exist.
        EXPECT_EQ(find_llama_dir(std::nullopt, program), t.path() / c.expected);
    }
}

// A symlink to a real file counts as a library, but a folder that bears a library's name does not.
TEST(FindLlamaDir, LibraryLinksCountAndFoldersDoNot) {
    TempDir t;
    const fs::path prog = t.path() / "x/prog";
    touch(prog / "llama/llama/llama-server");
    fs::create_directories(prog / "llama/cudart");
    touch(t.path() / "real.so");
    // The links point at real.so, which exists, so each link resolves to a regular file.
    for (auto lib : kCudaLibraries) fs::create_symlink(t.path() / "real.so", prog / "llama/cudart" / lib);
    touch(prog / "bin/llama/llama-server");
    for (auto lib : kCudaLibraries) fs::create_directories(prog / "bin/cudart" / lib);
    EXPECT_EQ(find_llama_dir(std::nullopt, prog), prog / "llama");
    // A root that only has folders by those names is not complete.
    fs::remove_all(prog / "llama");
    // Once D/llama is gone, D/bin holds the server with folders in place of libraries, and P/bin
    // holds the server alone. Neither is complete, so D/bin wins because it is searched earlier
    // and holds the server.
    touch(t.path() / "x/bin/llama/llama-server");
    EXPECT_EQ(find_llama_dir(std::nullopt, prog), prog / "bin");
}

TEST(FindLlamaDir, OverrideIsTakenUnexaminedAndTheWorkingFolderIsNeverSearched) {
    // The override is returned as given, without any check that it exists, and the program path
    // plays no part.
    EXPECT_EQ(find_llama_dir(fs::path("/no/such/folder"), "/also/not"), "/no/such/folder");

    TempDir t;
    // Complete roots in the working folder and in its data/bin. If the working folder were
    // searched, one of them would beat the fallback below.
    make_root(t.path() / "cwd/data/bin", 3);  // a planted root where the program was started
    make_root(t.path() / "cwd", 3);
    const fs::path prog = t.path() / "inst/prog";
    InFolder in(t.path() / "cwd");
    // Nothing was planted under prog, so the answer is the fallback prog/llama.
    EXPECT_EQ(find_llama_dir(std::nullopt, prog), prog / "llama");
    // An empty program path gives an empty answer, not a folder resolved against the working one.
    EXPECT_EQ(find_llama_dir(std::nullopt, fs::path()), fs::path());

    // An empty KELNO_BIN_DIR would name the working folder: it counts as unset.
    ScopedEnv bin("KELNO_BIN_DIR", "");
    // This call uses the real program folder of the test binary, where the tool may or may not
    // exist. Both outcomes are accepted as long as the path involved is absolute.
    auto tool = llama_tool_path("llama-server");
    if (tool) {
        EXPECT_TRUE(tool->is_absolute()) << *tool;
        EXPECT_NE(tool->string().find(program_dir().string()), std::string::npos);
    } else {
        // The error names the tried path after this label, as the cases in the next test show. The
        // path's first character must be "/".
        const std::string marker = "искали: ";
        const auto at = tool.error().find(marker);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(tool.error().substr(at + marker.size(), 1), "/") << tool.error();
    }
}

TEST(LlamaToolPath, FindsTheToolOrNamesThePathTried) {
    TempDir t;
    const fs::path root = t.path() / "root";
    make_root(root, 0);
    // root/llama/../planted exists, so "../planted" is refused because of its form, not because a
    // file is missing.
    touch(root / "planted");
    // A bin folder with no llama/ inside it. The error must still name the full path that was
    // tried.
    fs::create_directories(t.path() / "empty");

    struct Case {
        fs::path bin_dir;
        std::string name;
        std::string expected;  // a path, or the error text
        bool found;
    };
    // Appended only to not-found errors; refused names get no such hint.
    const std::string missing_tail = "\n  положи его через знакомство";
    const Case cases[] = {
        {root, "llama-server", (root / "llama/llama-server").string(), true},
        {root, "llama-bench",
         "нет файла движка llama-bench.\n  искали: " + (root / "llama/llama-bench").string() + missing_tail,
         false},
        {t.path() / "empty", "llama-server",
         "нет файла движка llama-server.\n  искали: " + (t.path() / "empty/llama/llama-server").string() +
             missing_tail,
         false},
        {root, "../planted", "недопустимое имя файла движка: ../planted", false},
        {root, "sub/llama-server", "недопустимое имя файла движка: sub/llama-server", false},
        {root, "..", "недопустимое имя файла движка: ..", false},
        {root, ".", "недопустимое имя файла движка: .", false},
        {root, "", "недопустимое имя файла движка: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // KELNO_BIN_DIR is set for this iteration only and is restored when bin leaves scope.
        ScopedEnv bin("KELNO_BIN_DIR", c.bin_dir.string());
        auto got = llama_tool_path(c.name);
        ASSERT_EQ(got.has_value(), c.found) << (got ? got->string() : got.error());
        EXPECT_EQ(got ? got->string() : got.error(), c.expected);
    }
}

TEST(ModelFilePath, FindsTheModelOrNamesTheFolder) {
    TempDir t;
    const fs::path models = t.path() / "models";
    touch(models / "tiny.gguf");
    // Lies one level above the models folder and is the target of the "../secret.gguf" case.
    touch(t.path() / "secret.gguf");
    // The unset and empty cases fall back to APPDATA/Kelno/models. That folder is kept inside the
    // temporary tree and does not exist there.
    ScopedEnv appdata("APPDATA", (t.path() / "appdata").string());

    struct Case {
        const char* models_env;  // KELNO_MODELS_DIR, null: unset
        std::string name;
        std::string expected;
        bool found;
    };
    const std::string mine = models.string();
    const std::string absent = (t.path() / "absent").string();
    const std::string shared = (t.path() / "appdata/Kelno/models").string();
    const Case cases[] = {
        {mine.c_str(), "tiny.gguf", mine + "/tiny.gguf", true},
        {absent.c_str(), "tiny.gguf", "нет модели tiny.gguf.\n  папка моделей: " + absent, false},
        {nullptr, "tiny.gguf", "нет модели tiny.gguf.\n  папка моделей: " + shared, false},
        {"", "tiny.gguf", "нет модели tiny.gguf.\n  папка моделей: " + shared, false},
        {mine.c_str(), "../secret.gguf", "недопустимое имя файла модели: ../secret.gguf", false},
        {mine.c_str(), "/etc/hostname", "недопустимое имя файла модели: /etc/hostname", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("KELNO_MODELS_DIR", c.models_env);
        // models_dir is checked on its own: an unset KELNO_MODELS_DIR and an empty one both give
        // the shared folder.
        EXPECT_EQ(models_dir().string(), c.models_env && *c.models_env ? c.models_env : shared);
        auto got = model_file_path(c.name);
        ASSERT_EQ(got.has_value(), c.found) << (got ? got->string() : got.error());
        EXPECT_EQ(got ? got->string() : got.error(), c.expected);
    }
}

TEST(LibraryPath, PutsTheFolderFirst) {
    struct Case {
        const char* current;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, "/opt/k/cudart"},
        {"", "/opt/k/cudart"},  // an empty entry would mean the working folder
        {"/usr/lib/a:/usr/lib/b", "/opt/k/cudart:/usr/lib/a:/usr/lib/b"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("LD_LIBRARY_PATH", c.current);
        // The folder always goes first. When LD_LIBRARY_PATH is unset or empty, the result is the
        // folder alone, with no empty entry that would add the working folder.
        EXPECT_EQ(library_path_with("/opt/k/cudart"), c.expected);
    }
}

}  // namespace
}  // namespace kelno::engine
