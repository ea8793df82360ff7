/*
 * Checks the credential rules: how a login is normalised and which of its two error texts wins,
 * argon2id password hashes in the PHC string form and how they verify, and the auth database's
 * schema, file mode and purge of expired sessions. The first two tests call the functions
 * directly. The database test uses the AuthTest fixture, so its database lives in that test's own
 * temporary data root. The password test also runs a system argon2 command, which must be
 * installed.
 */
#include <sys/stat.h>

#include <cstdio>
#include <regex>

#include "auth/passwords.hpp"
#include "auth_fixture.hpp"

namespace kelno::test {
namespace {

// The cases show the order of steps. White space is trimmed first, including U+3000 and U+00A0,
// and ASCII letters are lower-cased. Then comes the 3 to 64 length check, and only then the
// character set. So "   ab   " trims to 2 characters and fails on length, and "a!" gets the length
// error before its '!' is looked at.
TEST(Login, NormalisesThenChecksLengthThenCharacters) {
    const std::string len = "login должен содержать от 3 до 64 символов";
    const std::string chars = "login может содержать только латинские буквы, цифры, точку, дефис и _";
    struct Case {
        std::string in;
        std::string out_or_error;
        bool ok;
    } cases[] = {
        {" Team.Lead_01 ", "team.lead_01", true},
        {"\u3000\tABC\u00a0\n", "abc", true},  // Unicode white space at both ends
        {"a-b", "a-b", true},
        {std::string(64, 'Z'), std::string(64, 'z'), true},
        {"ab", len, false},
        {"   ab   ", len, false},
        {"a!", len, false},
        {std::string(65, 'a'), len, false},
        {"абвг", chars, false},
        {"a b", chars, false},
        {"ÄBC", chars, false},  // only ASCII letters are lower-cased or allowed
        {"a+b", chars, false},
    };
    // ASSERT stops at the first failing case, so later cases are not reported until it passes.
    for (const auto& c : cases) {
        auto r = validate_login(c.in);
        if (c.ok) {
            ASSERT_TRUE(r) << c.in << ": " << r.error();
            EXPECT_EQ(*r, c.out_or_error);
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error(), c.out_or_error) << c.in;
        }
    }
}

// Runs the argon2 command of the system with the password on its input.
std::string argon2_cli(const std::string& password, const std::string& variant) {
    // The salt is fixed at 16 bytes, and the costs match what hash_password writes: t=2, m=19456
    // KiB, p=1, 32-byte output. The -e flag prints only the encoded string. The password sits
    // inside single quotes, so a test password must not contain one.
    std::string cmd = "printf '%s' '" + password + "' | argon2 somesaltsomesalt " + variant +
                      " -t 2 -k 19456 -p 1 -l 32 -e";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    // A non-zero exit status, such as a missing command, yields an empty string, which the caller
    // reports as the tool being needed.
    if (::pclose(p) != 0) return {};
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(Passwords, HashesInThePhcFormAndVerifies) {
    // 22 unpadded base64 characters hold the 16-byte salt and 43 hold the 32-byte hash, since
    // 16·4/3 rounds up to 22 and 32·4/3 to 43.
    const std::regex phc(R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$)");
    auto a = hash_password("пароль-секрет");
    auto b = hash_password("пароль-секрет");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::regex_match(*a, phc)) << *a;
    EXPECT_NE(*a, *b);  // a fresh salt each time
    EXPECT_EQ(verify_password("пароль-секрет", *a), true);
    // Only the case of the last letter differs, so the comparison is exact, with no case folding.
    EXPECT_EQ(verify_password("пароль-секреТ", *a), false);
    EXPECT_EQ(verify_password("", *a), false);

    // Hashes made by the reference command verify too, whatever variant the
    // string names.
    for (const char* variant : {"-id", "-i"}) {
        // The "-i" run gives an argon2i string, and it must still verify, so the variant is taken
        // from the string itself.
        const std::string made = argon2_cli("correct horse", variant);
        ASSERT_FALSE(made.empty()) << "the argon2 command (Debian package argon2) is needed";
        EXPECT_EQ(verify_password("correct horse", made), true) << made;
        EXPECT_EQ(verify_password("wrong horse", made), false) << made;
    }

    // Malformed strings must give an error with text, not false. False is kept for a well-formed
    // hash that does not match. These cases are empty, not PHC at all, missing its hash part, and
    // a non-numeric memory cost.
    for (const char* broken : {"", "plain text", "$argon2id$v=19$m=19456,t=2,p=1$abc",
                               "$argon2id$v=19$m=x,t=2,p=1$c29tZXNhbHQ$aGFzaA"}) {
        auto r = verify_password("x", broken);
        ASSERT_FALSE(r) << broken;
        EXPECT_FALSE(r.error().empty());
    }
}

TEST_F(AuthTest, AuthDbSchemaAndPurge) {
    {
        auto first = open_auth_db();
        ASSERT_TRUE(first) << first.error();
        struct stat st {};
        ASSERT_EQ(::stat(auth_db_path().c_str(), &st), 0);
        // The database file must be readable and writable by its owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                        "('users', 'sessions', 'idx_sessions_user_id')"),
                  3);
        ASSERT_TRUE(
            first->execute("INSERT INTO users (id, login, display_name, password_hash) "
                           "VALUES ('u', 'user', 'U', 'h')"));
        // Each id also serves as its token hash. The expiries are one second ago, exactly now,
        // none, and one minute ahead.
        const char* rows[][2] = {
            {"past", "datetime('now', '-1 seconds')"},
            {"now", "datetime('now')"},
            {"none", "NULL"},
            {"later", "datetime('now', '+60 seconds')"},
        };
        for (auto& row : rows) {
            ASSERT_TRUE(first->execute(
                std::string("INSERT INTO sessions (id, user_id, token_hash, remember_me, expires_at) "
                            "VALUES (?1, 'u', ?1, 1, ") +
                    row[1] + ")",
                std::string(row[0])));
        }
    }
    // Reopening purges sessions. Only 'later' survives, so a row expiring exactly now and a row
    // with NULL expiry both go. The users row is untouched.
    auto again = open_auth_db();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 'later'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
    EXPECT_EQ(again->busy_timeout().count() > 0, true);
    // Foreign keys are enforced: no session of an unknown account.
    EXPECT_FALSE(
        again->execute("INSERT INTO sessions (id, user_id, token_hash) VALUES ('x', 'nobody', 'x')"));
}

}  // namespace
}  // namespace kelno::test
