#pragma once
// What the install and engine download tests share: a test certificate
// authority made at test time, the fake release server over HTTPS trusting
// it, archives built with libarchive's writer, and a recorder of events.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/events.hpp"
#include "engine/runtime_install.hpp"
#include "net/http_client.hpp"
#include "net/support.hpp"
#include "support/files.hpp"

namespace kelno::test {

namespace fs = std::filesystem;

// A certificate authority and a server certificate for 127.0.0.1 signed by
// it, written as PEM files into `dir`.
class TestAuthority {
public:
    // The authority is self-signed: its own key signs it and it has no issuer. The server
    // certificate is signed with the authority's key and names the authority as its issuer. Both
    // keys come from EVP_EC_gen on curve P-256.
    explicit TestAuthority(const fs::path& dir) : dir_(dir) {
        EVP_PKEY* ca_key = EVP_EC_gen("P-256");
        EVP_PKEY* server_key = EVP_EC_gen("P-256");
        X509* ca = certificate(ca_key, ca_key, nullptr, "Kelno Test Authority", true);
        X509* server = certificate(server_key, ca_key, ca, "127.0.0.1", false);
        // Files are written only if every key and certificate was made; a failed write also leaves
        // ok_ false. The objects are freed in either case, because only the files are used
        // afterwards.
        ok_ = ca_key && server_key && ca && server && write_cert(ca_file(), ca) &&
              write_cert(cert_file(), server) && write_key(key_file(), server_key);
        X509_free(ca);
        X509_free(server);
        EVP_PKEY_free(ca_key);
        EVP_PKEY_free(server_key);
    }

    bool ok() const { return ok_; }
    fs::path ca_file() const { return dir_ / "ca.pem"; }
    fs::path cert_file() const { return dir_ / "server.pem"; }
    fs::path key_file() const { return dir_ / "server.key"; }

private:
    // For a self-signed certificate the context uses the certificate itself as issuer, so
    // "keyid:always" takes its key identifier from the subject key identifier added just before
    // it.
    static bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (ext == nullptr) return false;
        const bool added = X509_add_ext(cert, ext, -1) == 1;
        X509_EXTENSION_free(ext);
        return added;
    }

    static X509* certificate(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* name,
                             bool authority) {
        if (key == nullptr || signer == nullptr) return nullptr;
        // A static counter shared by all calls, so each certificate made in the process gets a
        // different serial, starting at 1.
        static long serial = 1;
        X509* cert = X509_new();
        // Version 2 is zero-based and means an X.509 v3 certificate, which the extensions below
        // require.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
        // Valid from one hour before now (-3600 s) to one day after now (86400 s), so small clock
        // differences do not make the certificate not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* subject = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name),
                                   -1, -1, 0);
        X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
        // The subject key identifier is added before the authority key identifier, because for the
        // authority the second one is read from the first.
        bool ok = add_extension(cert, issuer, NID_subject_key_identifier, "hash") &&
                  add_extension(cert, issuer, NID_authority_key_identifier, "keyid:always");
        if (authority) {
            ok = ok && add_extension(cert, issuer, NID_basic_constraints, "critical,CA:TRUE") &&
                 add_extension(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            ok = ok && add_extension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
                 add_extension(cert, issuer, NID_key_usage, "critical,digitalSignature") &&
                 add_extension(cert, issuer, NID_ext_key_usage, "serverAuth") &&
                 add_extension(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1");
        }
        // Any failed extension or signature frees the certificate and returns null, and the
        // constructor's ok_ check turns that into a failure.
        if (!ok || X509_sign(cert, signer, EVP_sha256()) == 0) {
            X509_free(cert);
            return nullptr;
        }
        return cert;
    }

    static bool write_cert(const fs::path& path, X509* cert) {
        BIO* bio = BIO_new_file(path.c_str(), "w");
        const bool ok = bio && PEM_write_bio_X509(bio, cert) == 1;
        BIO_free(bio);
        return ok;
    }
    static bool write_key(const fs::path& path, EVP_PKEY* key) {
        BIO* bio = BIO_new_file(path.c_str(), "w");
        // The private key is written without a cipher or passphrase, so the server can load it
        // without a password.
        const bool ok = bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        BIO_free(bio);
        return ok;
    }

    fs::path dir_;
    bool ok_ = false;
};

// The fake release server (tests/fakes/fake_release_server.cpp) serving the
// files of a folder of the test's own over HTTPS.
class ReleaseServer {
public:
    // Members are built in declaration order: certs_ and files_ exist before authority_ writes
    // into certs_, and authority_ has written its files before args() hands their paths to the
    // fake program.
    ReleaseServer() : authority_(certs_.path()), program_("fake_release_server", args()) {}

    // false if the certificates could not be made or if the program reports port 0.
    bool up() const { return authority_.ok() && program_.port() != 0; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(program_.port()); }
    const fs::path& root() const { return files_.path(); }

    // What a client needs to reach the server, temporary files in `temp`.
    engine::ReleaseAccess access(const fs::path& temp) const {
        // The extra authority file lets the client trust the test certificate authority that
        // signed this server's certificate.
        engine::ReleaseAccess a;
        a.api = base();
        a.extra_ca_file = authority_.ca_file();
        a.temp_dir = temp;
        return a;
    }

    // Serves `bytes` at /<path>.
    void put(const std::string& path, std::string_view bytes) const { write_file(root() / path, bytes); }

    // The release listing of ggml-org/llama.cpp `tag`: (name, digest or
    // empty, size or none) per asset, each downloadable at /dl/<name>.
    struct Asset {
        std::string name;
        std::string digest;
        std::optional<std::uint64_t> size;
        // An empty path means the asset is served at dl/<name>; otherwise at this path, so a test
        // can point the listing somewhere else.
        std::string path;  // served path; empty: "dl/<name>"
    };
    void put_release(const std::string& owner_repo, const std::string& tag,
                     const std::vector<Asset>& assets) const {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& a : assets) {
            // The download URL is stored with the literal prefix "{base}/" and the asset's served
            // path.
            nlohmann::json item{
                {"name", a.name},
                {"browser_download_url", "{base}/" + (a.path.empty() ? "dl/" + a.name : a.path)}};
            // Size and digest are written only when given, so an asset can lack either field; a
            // digest is written as "sha256:" followed by the hex.
            if (a.size) item["size"] = *a.size;
            if (!a.digest.empty()) item["digest"] = "sha256:" + a.digest;
            list.push_back(item);
        }
        // The listing is served at repos/<owner/repo>/releases/tags/<tag>, the same path shape as
        // GitHub's API for a release by tag.
        put("repos/" + owner_repo + "/releases/tags/" + tag,
            nlohmann::json{{"tag_name", tag}, {"assets", list}}.dump());
    }

    // The targets asked for so far, with their Range headers.
    std::vector<std::pair<std::string, std::string>> requests() const {
        // A separate client reaches the server directly and trusts the test authority.
        net::ClientOptions o;
        o.direct = true;
        o.extra_ca_file = authority_.ca_file();
        std::vector<std::pair<std::string, std::string>> out;
        auto client = net::HttpClient::build(o);
        auto r = client->get(base() + "/__requests");
        // A failed fetch is reported as a test failure and gives an empty list, not an exception.
        EXPECT_TRUE(r) << (r ? "" : r.error());
        if (!r) return out;
        // The body is a JSON array of objects, each with "target" and "range" strings, kept in the
        // order the server returns them.
        for (const auto& seen : nlohmann::json::parse(r->body))
            out.emplace_back(seen["target"].get<std::string>(), seen["range"].get<std::string>());
        return out;
    }

private:
    std::vector<std::string> args() const {
        return {"--cert", authority_.cert_file().string(), "--key", authority_.key_file().string(),
                "--root", files_.path().string()};
    }

    CleanNetEnv clean_;
    TempDir certs_;
    TempDir files_;
    TestAuthority authority_;
    FakeProgram program_;
};

// One entry of a test archive.
struct ArchiveItem {
    // A hardlink is written as a regular entry whose content is the link target, and it has no
    // data of its own. A device is a character device numbered makedev(1, 3).
    enum class Kind { file, folder, link, hardlink, device } kind = Kind::file;
    std::string name;
    std::string content;  // file content, or the target of a link
    unsigned mode = 0644;
};

inline ArchiveItem file_item(std::string name, std::string content, unsigned mode = 0644) {
    return {ArchiveItem::Kind::file, std::move(name), std::move(content), mode};
}
// Folders default to 0755 and links to 0777, while files take the caller's mode (0644 unless
// given).
inline ArchiveItem folder_item(std::string name) {
    return {ArchiveItem::Kind::folder, std::move(name), {}, 0755};
}
inline ArchiveItem link_item(std::string name, std::string target) {
    return {ArchiveItem::Kind::link, std::move(name), std::move(target), 0777};
}

enum class ArchiveFormat { zip, tar_gz };

// The bytes of an archive holding `items` in order, names stored as given.
inline std::string make_archive(const std::vector<ArchiveItem>& items, ArchiveFormat format) {
    // The archive goes to a file in a temporary folder and is then read back as bytes.
    TempDir dir;
    const fs::path path = dir.path() / "a";
    archive* a = archive_write_new();
    if (format == ArchiveFormat::zip) {
        // Zip is written as zip; otherwise a restricted pax tar passed through a gzip filter,
        // giving .tar.gz.
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_gzip(a);
    }
    // EXPECT rather than ASSERT: a failure is recorded but the loop continues, so later entries
    // still report their own errors.
    EXPECT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
    for (const auto& item : items) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, item.name.c_str());
        archive_entry_set_perm(e, item.mode);
        switch (item.kind) {
            case ArchiveItem::Kind::file:
                archive_entry_set_filetype(e, AE_IFREG);
                // A regular entry's size is set before its header is written, and its content is
                // written right after the header.
                archive_entry_set_size(e, static_cast<la_int64_t>(item.content.size()));
                break;
            case ArchiveItem::Kind::folder: archive_entry_set_filetype(e, AE_IFDIR); break;
            case ArchiveItem::Kind::link:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, item.content.c_str());
                break;
            case ArchiveItem::Kind::hardlink:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, item.content.c_str());
                break;
            case ArchiveItem::Kind::device:
                archive_entry_set_filetype(e, AE_IFCHR);
                archive_entry_set_rdev(e, makedev(1, 3));
                break;
        }
        EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << item.name << ": " << archive_error_string(a);
        // Empty files and all non-file kinds write no data after the header.
        if (item.kind == ArchiveItem::Kind::file && !item.content.empty())
            archive_write_data(a, item.content.data(), item.content.size());
        archive_entry_free(e);
    }
    // The archive must be closed before the file is read, or the read would not see the finished
    // archive.
    archive_write_close(a);
    archive_write_free(a);
    return read_file(path);
}

// Every event, in order, with its payload parsed.
class EventLog final : public EventSink {
public:
    // The payload is parsed as JSON on arrival, so a payload that is not JSON throws here; the
    // third argument is ignored.
    void emit(std::string_view event, std::string payload, std::optional<std::string>) override {
        std::lock_guard lock(mu_);
        events_.emplace_back(std::string(event), nlohmann::json::parse(payload));
    }
    // Returns everything recorded so far and leaves the log empty, under the same lock as emit, so
    // each call sees only the events after the last one.
    std::vector<std::pair<std::string, nlohmann::json>> take() {
        std::lock_guard lock(mu_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// The entries of a folder tree, relative, with "/" after folders and
// " -> target" after links, sorted.
inline std::vector<std::string> tree_of(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code, a missing or unreadable folder gives an empty listing instead of
    // throwing. Symbolic links to folders are listed but not followed.
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         ++it) {
        const auto rel = it->path().lexically_relative(dir).string();
        if (it->is_symlink())
            out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
        else
            out.push_back(rel + (it->is_directory() ? "/" : ""));
    }
    // Sorting makes the result independent of the order in which the file system lists entries.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kelno::test
