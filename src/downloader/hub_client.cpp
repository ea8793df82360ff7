/*
 * Talks to the hub's HTTP API. fetch_repo_tree reads the recursive tree listing of the main branch
 * and keeps its file entries as RepoFile values, taking the LFS oid as the digest. It then asks a
 * second endpoint for the licence. find_repo_file resolves a user's name against the listing. The
 * error helpers turn client failure texts and HTTP statuses into the user-facing messages the
 * downloader also uses, all ending in the same network hint.
 */
#include "downloader/hub_client.hpp"

#include <optional>

#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "net/http_client.hpp"
#include "net/probe.hpp"

namespace kelno::downloader {
namespace {

constexpr std::size_t kErrorBodyChars = 200;

constexpr std::string_view kNetworkHint =
    "Если вы за корпоративной сетью или прокси, проверьте доступ к доменам, которые отдают файл. "
    "Прокси и зеркало задаются в «Настройки → Сеть», а для CLI — переменными KELNO_PROXY и "
    "KELNO_HF_ENDPOINT. Офлайн-файл можно импортировать из «Ресурсов».";

// One element of the hub's tree listing.
struct Lfs {
    std::string oid;
    std::uint64_t size = 0;
};
struct TreeEntry {
    std::string type;
    std::string path;
    std::optional<std::uint64_t> size;
    std::optional<Lfs> lfs;
};

// The record is built once, on the first call, by static initialisation.
const json::Record<Lfs>& lfs_record() {
    static const auto r = json::record<Lfs>("Lfs", {
                                                       json::field("oid", &Lfs::oid, json::required()),
                                                       json::field("size", &Lfs::size, json::required()),
                                                   });
    return r;
}

const json::Record<TreeEntry>& tree_entry_record() {
    static const auto r = json::record<TreeEntry>(
        "TreeEntry",
        {
            json::field("type", &TreeEntry::type, json::required()),
            json::field("path", &TreeEntry::path, json::required()),
            json::field("size", &TreeEntry::size, json::none_if_absent()),
            json::field("lfs", &TreeEntry::lfs, json::optional(lfs_record()), json::none_if_absent()),
        });
    return r;
}

// Only LFS entries get a digest. Plain files keep an empty sha256, which download_file refuses,
// and their size defaults to 0 when it is not listed.
RepoFile repo_file_of(TreeEntry&& e) {
    RepoFile f;
    f.path = std::move(e.path);
    if (e.lfs) {
        f.sha256 = std::move(e.lfs->oid);
        f.size = e.lfs->size;
    } else {
        f.size = e.size.value_or(0);
    }
    return f;
}

// The licence the repository declares on the public hub, or "не указана".
std::string licence_of(std::string_view repo, const HubAccess& access) {
    constexpr std::string_view kUnknown = "не указана";
    // Every failure along the way gives the unknown text, so a missing licence never fails the
    // listing. The request goes to licence_base, not to the configured hub endpoint.
    auto client = net::http_client(access.settings);
    if (!client) return std::string(kUnknown);
    auto response = client->get(net::hub_url(access.licence_base, "api/models/" + std::string(repo)));
    if (!response) return std::string(kUnknown);
    auto root = json::parse(response->body);
    if (!root || root->kind != json::Kind::Object) return std::string(kUnknown);
    const json::Node* card = root->find("cardData");
    if (card == nullptr || card->kind != json::Kind::Object) return std::string(kUnknown);
    const json::Node* licence = card->find("license");
    if (licence == nullptr || licence->kind != json::Kind::String) return std::string(kUnknown);
    return licence->str;
}

}  // namespace

std::string truncate_error_text(std::string_view text, std::size_t max) {
    std::size_t i = 0;
    // This counts decoded characters, not bytes. With max 3, "абвг" becomes "абв…". A text of
    // exactly max characters is returned whole, without the ellipsis.
    for (std::size_t count = 0; i < text.size(); ++count) {
        if (count == max) return std::string(text.substr(0, i)) + "…";
        i += utf8::decode(text, i).size;
    }
    return std::string(text);
}

std::string classify_download_error(std::string_view context, std::string_view failure) {
    auto has = [&](std::string_view chunk) { return failure.find(chunk) != std::string_view::npos; };
    std::string reason(context);
    // The substring tests run in order, so a text that mentions both a timeout and "connect"
    // counts as a timeout.
    if (has("timed out") || has("Timeout") || has("timeout")) {
        reason += ": нет ответа вовремя";
    } else if (has("connect") || has("Connection refused") || has("resolve host") || has("resolve proxy")) {
        reason += ": не удалось подключиться";
    } else if (has("Send failure") || has("недопустимые символы") || has("не удалось начать")) {
        reason += ": запрос отклонён";
    } else if (has("redirect")) {
        reason += ": сервер перенаправил запрос, куда мы не знаем";
    } else {
        // An unrecognised failure is quoted verbatim after the context.
        reason += ": ";
        reason += failure;
    }
    return reason + "\n\n" + std::string(kNetworkHint);
}

std::string status_error(std::string_view url, int status, std::string_view body) {
    // The body is decoded lossily and cut to 200 characters, so a binary or huge error page stays
    // readable.
    return std::string(url) + " ответил " + net::status_text(status) + ": " +
           truncate_error_text(utf8::lossy(body), kErrorBodyChars);
}

Result<RepoTree> fetch_repo_tree(std::string_view repo, const HubAccess& access) {
    const std::string url = net::hub_url(net::hub_endpoint(access.settings),
                                         "api/models/" + std::string(repo) + "/tree/main?recursive=true");
    KELNO_ASSIGN_OR_RETURN(const net::HttpClient client, net::http_client(access.settings));
    auto response = client.get(url);
    if (!response) return fail(classify_download_error(url, response.error()));
    const int status = response->head.status;
    // A non-2xx answer reports its status and the start of its body.
    if (status < 200 || status > 299) return fail(status_error(url, status, response->body));
    auto entries = json::read_text(response->body, json::list(tree_entry_record()));
    if (!entries) return fail("не удалось разобрать ответ " + url + ": " + entries.error());

    RepoTree tree;
    tree.repo = std::string(repo);
    for (TreeEntry& e : *entries) {
        // Entries of any type other than "file", such as folders, are skipped.
        if (e.type == "file") tree.files.push_back(repo_file_of(std::move(e)));
    }
    // An empty file list is reported the same way as a missing repository.
    if (tree.files.empty()) return fail("репозиторий " + std::string(repo) + " пуст или не найден");
    tree.license = licence_of(repo, access);
    return tree;
}

Result<RepoFile> find_repo_file(const RepoTree& tree, std::string_view name) {
    // An exact path wins first. Otherwise any path that ends with the name counts, as a plain
    // string suffix. "model.gguf" in both "a/" and "b/" is ambiguous, and "el.gguf" would match
    // "model.gguf".
    for (const RepoFile& f : tree.files) {
        if (f.path == name) return f;
    }
    std::vector<const RepoFile*> matches;
    for (const RepoFile& f : tree.files) {
        if (f.path.ends_with(name)) matches.push_back(&f);
    }
    if (matches.empty()) return fail("в репозитории " + tree.repo + " нет файла " + std::string(name));
    if (matches.size() == 1) return *matches.front();
    std::string paths;
    for (const RepoFile* f : matches) {
        if (!paths.empty()) paths += ", ";
        paths += f->path;
    }
    return fail("имя " + std::string(name) + " подходит к " + std::to_string(matches.size()) + " файлам в " +
                tree.repo + ", укажите полное: " + paths);
}

std::string repo_files_json(const RepoTree& tree) {
    json::Writer w;
    w.begin_array();
    // Files are written in the listing's order, with an empty sha256 for files outside LFS.
    for (const RepoFile& f : tree.files) {
        w.begin_object()
            .member("path", f.path)
            .member("size", f.size)
            .member("sha256", f.sha256)
            .end_object();
    }
    w.end_array();
    return w.take();
}

}  // namespace kelno::downloader
