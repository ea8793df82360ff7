// What the preview offers: which categories have files, how many, how large
// and how many collide, and what a decision or a claim hides.

#include <sys/stat.h>

#include <functional>

#include "migration_env.hpp"

namespace kelno::test {
namespace {

// The whole answer when nothing is on offer. It is compared byte for byte, so key order matters as
// much as the values.
constexpr std::string_view kNothing =
    R"({"pending":false,"alreadyDecided":false,"alreadyClaimed":false,"guest":false,"browserPreferences":false,"categories":[]})";

// Builds the answer for a pending migration with no decision, claim, guest or browser preferences.
// `categories` is spliced in as raw JSON text, so a caller offering several categories must put
// the commas between them itself.
std::string offered(std::string_view categories) {
    return R"({"pending":true,"alreadyDecided":false,"alreadyClaimed":false,"guest":false,"browserPreferences":false,"categories":[)" +
           std::string(categories) + "]}";
}

// One preview scenario: `setup` lays out files under the data root and under `outside`, a folder
// of the case's own beside it, and `answer` is the exact preview text expected after that setup.
struct FixtureCase {
    const char* name;
    std::function<void(MigrationTest&, const fs::path& root, const fs::path& outside)> setup;
    std::string answer;
};

using PreviewTest = MigrationTest;

// All cases share one signed-in account and run in sequence, so each must leave nothing the next
// one would count; the loop clears the data root and rebuilds the profile after every case.
TEST_F(PreviewTest, OffersWhatTheOlderInstallLeftAndNothingBehindALink) {
    const std::vector<FixtureCase> cases = {
        {"fresh install", [](auto&, auto&, auto&) {}, std::string(kNothing)},
        {"only theme.json",
         [](auto&, const fs::path& root, auto&) { write_file(root / "theme.json", R"({"t":1})"); },
         offered(
             R"({"id":"preferences","title":"Звук и тема","description":"Выбранные аудиоустройства и оформление интерфейса.","files":1,"bytes":7,"conflicts":0})")},
        {"links, pipes and linked folders are not counted",
         [](auto&, const fs::path& root, const fs::path& outside) {
             // The real files live outside the data root and only links to them are placed inside,
             // so a preview that followed links would count these bytes.
             write_file(outside / "secret.json", "secret");
             write_file(outside / "skills" / "s" / "skill.md", "secret");
             write_file(outside / "data" / "secretary.db", "secret");
             fs::create_symlink(outside / "secret.json", root / "theme.json");
             fs::create_directory_symlink(outside / "skills", root / "skills");
             fs::create_directory_symlink(outside / "data", root / "data");
             // A named pipe stands where a database file would be; the expected answer shows it is
             // not counted as a file.
             ASSERT_EQ(::mkfifo((root / "memory.db").c_str(), 0600), 0);
             // The only regular file in this case: 3 bytes under attachments, which gives the
             // memory category its files 1 and bytes 3. The link, the linked folder and the pipe
             // beside it add nothing.
             write_file(root / "attachments" / "a" / "x.bin", "abc");
             fs::create_symlink(outside / "secret.json", root / "attachments" / "l.bin");
             fs::create_directory_symlink(outside / "skills", root / "attachments" / "ls");
             ASSERT_EQ(::mkfifo((root / "attachments" / "p").c_str(), 0600), 0);
         },
         offered(
             R"({"id":"memory","title":"Память, RAG и вложения","description":"Локальная память, индекс документов и связанные файлы вложений.","files":1,"bytes":3,"conflicts":0})")},
        {"a file already in the profile is a conflict",
         [](auto&, const fs::path& root, auto&) {
             // Two legacy profile files of 2 and 4 bytes give files 2 and bytes 6. Only
             // profile.json also exists in the account's profile, so conflicts is 1.
             write_file(root / "profile.json", "{}");
             write_file(root / "context", "8192");
             write_file(root / "users" / "u1" / "profile.json", "{}");
         },
         offered(
             R"({"id":"profile","title":"Профиль устройства","description":"Ручной профиль железа и выбранный размер контекста.","files":2,"bytes":6,"conflicts":1})")},
        {"a profile folder that is a link takes every destination beneath it",
         [](auto&, const fs::path& root, const fs::path& outside) {
             // One 5-byte skill. Its destination lies under the profile's skills folder, which
             // becomes a link below, so it counts as a conflict even though nothing exists at the
             // link's target.
             write_file(root / "skills" / "one" / "skill.md", "12345");
             // The skills folder made by SetUp's sign-in must go before a link can take its name.
             fs::remove(root / "users" / "u1" / "skills");
             fs::create_directories(outside / "elsewhere");
             fs::create_directory_symlink(outside / "elsewhere", root / "users" / "u1" / "skills");
         },
         offered(
             R"({"id":"skills","title":"Пользовательские навыки","description":"Навыки, добавленные в старую пользовательскую папку skills.","files":1,"bytes":5,"conflicts":1})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Named after the case, so each case gets a separate folder beside the data root and
        // leftovers of one case cannot show up in another.
        const fs::path outside = dir() / c.name;
        c.setup(*this, root(), outside);
        EXPECT_EQ(preview(), c.answer);
        // Start the next case from a clean data root and profile.
        for (const auto& entry : fs::directory_iterator(root())) {
            if (entry.path().filename() != "users") fs::remove_all(entry.path());
        }
        fs::remove_all(profile());
        fs::create_directories(profile() / "skills");
    }
}

// Browser preferences come from the payload, not from disk. No legacy files exist, so categories
// stay empty and `usable` alone decides both flags. Font size 18 counts and 17 does not; "en" and
// "EN" count and "de" does not; nulls count as absent.
TEST_F(PreviewTest, BrowserPreferencesAloneMakeTheMigrationPending) {
    struct Case {
        ojson payload;
        bool usable;
    } cases[] = {
        {ojson::object(), false},
        {{{"legacyLanguage", nullptr}, {"legacyFontSize", nullptr}}, false},
        {{{"legacyFontSize", 17}}, false},
        {{{"legacyFontSize", 18}}, true},
        {{{"legacyLanguage", "de"}}, false},
        {{{"legacyLanguage", "en"}}, true},
        {{{"legacyLanguage", "EN"}, {"legacyFontSize", 13}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        // The answer is parsed so that only the three fields under test are compared.
        auto answer = ojson::parse(preview(c.payload));
        EXPECT_EQ(answer["browserPreferences"], c.usable);
        EXPECT_EQ(answer["pending"], c.usable);
        EXPECT_EQ(answer["categories"], ojson::array());
    }
}

// The receipt is the account's own legacy-migration.json, and the marker sits at the data root. A
// legacy theme.json and a usable language are present, so anything hidden here would otherwise be
// on offer.
TEST_F(PreviewTest, ADecisionOrAClaimHidesTheCategories) {
    legacy("theme.json", "{}");
    const fs::path receipt = profile() / "legacy-migration.json";
    struct Case {
        const char* name;
        std::optional<std::string> receipt;
        bool marker;
        std::string answer;  // a whole answer, or the start of an error text
    } cases[] = {
        {"skipped before", R"({"skipped": true, "imported": [], "decidedAt": "1700000000"})", false,
         R"({"pending":false,"alreadyDecided":true,"alreadyClaimed":false,"guest":false,"browserPreferences":false,"categories":[]})"},
        {"a further key reads normally",
         R"({"skipped": false, "imported": ["memory"], "decidedAt": "1700000000", "note": 1})", true,
         R"({"pending":false,"alreadyDecided":true,"alreadyClaimed":true,"guest":false,"browserPreferences":false,"categories":[]})"},
        {"claimed by another account", std::nullopt, true,
         R"({"pending":false,"alreadyDecided":true,"alreadyClaimed":true,"guest":false,"browserPreferences":false,"categories":[]})"},
        {"no decidedAt", R"({"skipped": true, "imported": []})", false,
         "файл состояния миграции повреждён: missing field `decidedAt`"},
        {"trailing text", R"({"skipped": true, "imported": [], "decidedAt": "1"} x)", false,
         "файл состояния миграции повреждён: trailing characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Receipt and marker are removed first, so each case sees only the files it writes itself.
        fs::remove(receipt);
        fs::remove(marker());
        if (c.receipt) write_file(receipt, *c.receipt);
        if (c.marker) write_file(marker(), "Kelno legacy data claimed\n");
        // The language "en" is usable, yet every accepted answer below has browserPreferences
        // false, so a decision or a claim hides the preferences as well.
        auto r = call("legacy_migration_preview", {{"legacyLanguage", "en"}});
        // A leading brace marks a whole answer. Anything else is the start of an error text, whose
        // tail after the expected prefix is the parser's own message.
        if (c.answer.starts_with("{")) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.answer);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().starts_with(c.answer)) << r.error();
        }
    }
}

// The account's receipt is reached from the data root without following a
// link: a profile folder swapped for a link to a folder elsewhere is neither
// read as this account's decision nor written into.
TEST_F(PreviewTest, AReceiptBehindALinkedProfileFolderIsNeitherReadNorWritten) {
    legacy("theme.json", "{}");
    const fs::path elsewhere = dir() / "elsewhere";
    const std::string foreign = R"({"skipped": true, "imported": [], "decidedAt": "1700000000"})";
    write_file(elsewhere / "legacy-migration.json", foreign);
    // The profile becomes a link to a folder holding a valid skipped receipt. Had it been
    // followed, the preview would answer alreadyDecided, so the expected read error shows that the
    // link was refused.
    fs::remove_all(profile());
    fs::create_directory_symlink(elsewhere, profile());

    const std::string unreadable = "не удалось прочитать состояние миграции: ";
    for (const char* command : {"legacy_migration_preview", "legacy_migration_skip"}) {
        SCOPED_TRACE(command);
        // The streamed second call runs only when the check fails, to show the message that was
        // actually returned.
        EXPECT_TRUE(error_of(command).starts_with(unreadable)) << error_of(command);
    }
    // The foreign receipt is byte-for-byte unchanged, so the skip did not overwrite it through the
    // link.
    EXPECT_EQ(read_file(elsewhere / "legacy-migration.json"), foreign);

    // Without a receipt there, a skip still writes nothing through the link.
    fs::remove(elsewhere / "legacy-migration.json");
    // With the target now empty, a skip that followed the link would create a receipt there. The
    // empty listing and the missing marker show that it wrote neither the receipt nor the claim.
    EXPECT_TRUE(error_of("legacy_migration_skip").starts_with(unreadable));
    EXPECT_EQ(listing(elsewhere), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(marker()));
}

// With nobody signed in, both preview and import are refused. A guest gets a preview marked guest
// with nothing offered, while import and skip are refused with their own error.
TEST_F(PreviewTest, GuestsAreToldSoAndNobodySignedInIsRefused) {
    legacy("theme.json", "{}");
    sign_out();
    EXPECT_EQ(error_of("legacy_migration_preview"), "требуется вход в Kelno");
    EXPECT_EQ(error_of("legacy_migration_import", {{"categoriesSelected", {"preferences"}}}),
              "требуется вход в Kelno");

    // A guest's folders are made under guest-sessions rather than users.
    sign_in("g1", /*guest=*/true);
    EXPECT_EQ(
        preview({{"legacyLanguage", "en"}}),
        R"({"pending":false,"alreadyDecided":false,"alreadyClaimed":false,"guest":true,"browserPreferences":false,"categories":[]})");
    const std::string permanent_only = "legacy-данные можно переносить только в постоянный аккаунт";
    EXPECT_EQ(error_of("legacy_migration_import", {{"categoriesSelected", {"preferences"}}}), permanent_only);
    EXPECT_EQ(error_of("legacy_migration_skip"), permanent_only);
    // No marker and no guest receipt exist, so the refused calls left the legacy data unclaimed.
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(root() / "guest-sessions" / "g1" / "legacy-migration.json"));
}

}  // namespace
}  // namespace kelno::test
