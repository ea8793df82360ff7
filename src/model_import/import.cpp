/*
 * Brings GGUF files into the models folder and re-hashes files already there. `import_model` and
 * `add_model` validate a source path, then share `copy_into`, which copies through a temporary
 * file in the target folder, hashing the bytes as they are written, and renames the result into
 * place without replacing an existing file. `add_model` then records the digest in the hash store
 * under the source "local"; `import_model` writes nothing there. `rehash_model` hashes an existing
 * library file and records it under the source "manual-verify". Both hashing loops read in 1 MiB
 * pieces through `read_some`.
 */
#include "model_import/import.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "chat/library.hpp"
#include "foundation/digest.hpp"
#include "foundation/file_io.hpp"
#include "foundation/json.hpp"
#include "foundation/logging.hpp"
#include "foundation/unique_fd.hpp"
#include "foundation/utf8.hpp"
#include "model_hashes/hash_store.hpp"

namespace kelno::model_import {
namespace fs = std::filesystem;

namespace {

// 1 MiB buffer, used both for copying and for hashing.
constexpr std::size_t kChunk = 1u << 20;

// The error_code overload makes errors read as "not a file" instead of throwing. Symbolic links
// are followed.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The read that the system reports as interrupted is repeated.
ssize_t read_some(int fd, char* buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buf, size);
        // A result of 0 is end of file and is returned; only EINTR causes a retry.
        if (n >= 0 || errno != EINTR) return n;
    }
}

struct CopyFailure {
    bool placing = false;  // the rename into place failed (EEXIST: the name was taken meanwhile)
    int error = 0;
};

// Copies `source` to `dir`/.import-<name>.tmp, hashing what it writes, then
// renames it to `dir`/<name> without replacing anything there. The temporary
// file is removed on every failure.
std::expected<FileDigest, CopyFailure> copy_into(const fs::path& source, const fs::path& dir,
                                                 const std::string& name) {
    // The temporary file sits in the target folder so the final rename stays within one file
    // system.
    const fs::path temp = dir / (".import-" + name + ".tmp");
    const fs::path target = dir / name;
    ::unlink(temp.c_str());  // a leftover of a copy cut short

    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::unexpected(CopyFailure{false, errno});
    // `O_EXCL` with `O_NOFOLLOW` makes the open fail rather than write through a file or link that
    // appeared at the temporary name.
    UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return std::unexpected(CopyFailure{false, errno});
    // Every failure after the temporary file exists goes through here, so that file is removed;
    // the two failures above happen before it exists.
    auto failed = [&](bool placing, int error) {
        ::unlink(temp.c_str());
        return std::unexpected(CopyFailure{placing, error});
    };

    Sha256Stream hash;
    FileDigest digest;
    std::vector<char> buf(kChunk);
    for (;;) {
        const ssize_t n = read_some(in.get(), buf.data(), buf.size());
        if (n < 0) return failed(false, errno);
        if (n == 0) break;
        const std::string_view piece(buf.data(), static_cast<std::size_t>(n));
        hash.update(piece);
        // The size counts the bytes actually read, not the size reported by stat.
        digest.size += piece.size();
        if (auto w = write_all(out.get(), piece); !w) return failed(false, w.error());
    }
    // The data is flushed before the rename, so the library name never points at a file whose
    // contents were not yet written out.
    if (auto s = sync_file(out.get()); !s) return failed(false, s.error());
    // `release` hands the descriptor over, so its close result can be checked and `UniqueFd` does
    // not close it a second time.
    if (::close(out.release()) != 0) return failed(false, errno);
    // `RENAME_NOREPLACE` fails with EEXIST if something took the target name during the copy; that
    // is marked as `placing`.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        return failed(true, errno);
    }
    digest.sha256 = hash.hex();
    return digest;
}

Result<fs::path> make_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return dir;
}

std::uint64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    // A size that cannot be read is reported as 0 and is not an error.
    return ec ? 0 : size;
}

// Folds only A–Z; other bytes, including non-ASCII ones, stay as they are.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

}  // namespace

std::string imported_model_json(const ImportedModel& m) {
    json::Writer w;
    w.begin_object();
    w.member("file", m.file);
    w.member("path", m.path);
    w.member("size", m.size);
    w.member("sha256", m.sha256);
    w.end_object();
    return w.take();
}

Result<FileDigest> hash_model_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(os_error_text(errno));
    Sha256Stream hash;
    FileDigest digest;
    std::vector<char> buf(kChunk);
    for (;;) {
        const ssize_t n = read_some(fd.get(), buf.data(), buf.size());
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        digest.size += static_cast<std::uint64_t>(n);
    }
    digest.sha256 = hash.hex();
    return digest;
}

Result<ImportedModel> import_model(const fs::path& source, const fs::path& models_dir) {
    // A NUL would cut the path short on its way to the system.
    if (source.native().find('\0') != std::string::npos || !is_file(source)) {
        return fail("файл не найден: " + utf8::lossy(source.native()));
    }
    const std::string name = source.filename().native();
    if (name.empty() || !utf8::valid_utf8(name)) return fail("у файла нет имени");
    // The extension test ignores case: "Model.GGUF" passes.
    if (!lower_ascii(name).ends_with(".gguf")) return fail("нужен файл .gguf");
    // Any "-of-" in the name is rejected, for example "m-00001-of-00003.gguf".
    if (name.find("-of-") != std::string::npos) {
        return fail(
            "это часть разрезанного GGUF. Скопируйте все части в папку моделей вручную или скачайте одним "
            "файлом.");
    }
    {
        // This scope closes the descriptor before any copy. The loop keeps reading after short
        // reads until exactly 4 bytes have arrived.
        UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return fail(with_os_error("не удалось прочитать начало файла: ", errno));
        char head[4];
        std::size_t got = 0;
        while (got < sizeof head) {
            const ssize_t n = read_some(fd.get(), head + got, sizeof head - got);
            if (n < 0) return fail(with_os_error("не удалось прочитать начало файла: ", errno));
            if (n == 0) return fail("не удалось прочитать начало файла: файл короче 4 байт");
            got += static_cast<std::size_t>(n);
        }
        if (std::string_view(head, 4) != "GGUF")
            return fail("это не GGUF: в начале файла нет сигнатуры GGUF");
    }
    KELNO_TRY(make_dir(models_dir));
    const fs::path library_file = models_dir / name;
    ImportedModel answer{.file = name, .path = utf8::lossy(library_file.native()), .size = 0, .sha256 = {}};

    std::error_code ec;
    // A library file of the same size is reused without copying. Size is the only comparison, and
    // the digest answered is the library file's.
    if (fs::exists(library_file, ec)) {
        const auto have = fs::file_size(library_file, ec);
        if (ec) return fail(os_error_text(ec.value()));
        const auto given = fs::file_size(source, ec);
        if (ec) return fail(os_error_text(ec.value()));
        if (have != given) {
            return fail(
                "файл " + name +
                " уже есть в библиотеке другого размера. Удалите его в «Библиотеке» и повторите импорт.");
        }
        KELNO_ASSIGN_OR_RETURN(const FileDigest d, hash_model_file(library_file));
        answer.size = d.size;
        answer.sha256 = d.sha256;
        return answer;
    }
    // From here, a file that appears at the target name during the copy fails with the "поставить"
    // message.
    auto copied = copy_into(source, models_dir, name);
    if (!copied) {
        return fail(with_os_error(copied.error().placing ? "не удалось поставить модель в библиотеку: "
                                                         : "не удалось скопировать модель: ",
                                  copied.error().error));
    }
    answer.size = copied->size;
    answer.sha256 = std::move(copied->sha256);
    return answer;
}

Result<std::string> add_model(std::string_view given, const fs::path& models_dir, const fs::path& data_root) {
    // The trimmed text serves both as the path and in error messages.
    const std::string source_text(utf8::trim(given));
    const fs::path source(source_text);
    if (source_text.find('\0') != std::string::npos || !is_file(source)) {
        return fail("файл не найден: " + source_text);
    }
    const std::string name = source.filename().native();
    const auto dot = name.rfind('.');
    // `dot == 0` rejects a name that is only ".gguf"; "a.GgUf" passes.
    if (dot == std::string::npos || dot == 0 || lower_ascii(name.substr(dot + 1)) != "gguf") {
        return fail("нужен файл .gguf");
    }
    if (!utf8::valid_utf8(name)) return fail("у файла нет имени");
    KELNO_TRY(make_dir(models_dir));
    const fs::path library_file = models_dir / name;
    const std::string taken = "модель " + name + " уже есть в библиотеке";
    std::error_code ec;
    // `symlink_status` makes a dangling link of that name count as taken too.
    if (fs::exists(fs::symlink_status(library_file, ec))) return fail(taken);

    auto copied = copy_into(source, models_dir, name);
    if (!copied) {
        // Losing the race at rename gives the same "taken" message as the check above.
        if (copied.error().placing && copied.error().error == EEXIST) return fail(taken);
        return fail("не удалось скопировать " + source_text + ": " + os_error_text(copied.error().error));
    }
    // The size comes from stat of the placed file, or 0 if stat fails. A failed record is only
    // logged, and the name is still answered.
    if (auto recorded = model_hashes::record_model_hash(data_root, name, copied->sha256,
                                                        size_or_zero(library_file), "local");
        !recorded) {
        log::warn(log::kLibTarget, "не удалось записать SHA-256 добавленной модели",
                  {{"error", recorded.error()}});
    }
    return name;
}

Result<std::string> rehash_model(std::string_view given, const fs::path& models_dir,
                                 const fs::path& data_root) {
    // The name is checked before the disk is touched, so path separators or a wrong extension
    // never reach `models_dir / name`.
    const std::string name(utf8::trim(given));
    if (name.empty() || !model_hashes::is_plain_model_name(name) || !chat::has_gguf_extension(name)) {
        return fail("недопустимое имя модели");
    }
    const fs::path file = models_dir / name;
    if (!is_file(file)) return fail("модель не найдена");
    KELNO_ASSIGN_OR_RETURN(std::string digest, sha256_file(file));
    // Unlike in `add_model`, a failed record fails the whole call, even though the digest was
    // computed.
    KELNO_TRY(model_hashes::record_model_hash(data_root, name, digest, size_or_zero(file), "manual-verify"));
    return digest;
}

}  // namespace kelno::model_import
