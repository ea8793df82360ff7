#pragma once
// Bringing a model file the user already has into the library, and
// re-establishing the digest of one that is there.
//
// A copy into the models folder goes to a temporary file beside its target
// (".import-<name>.tmp", hashed as it is written, in one pass) and is renamed
// into place only when whole, so a copy cut short (an error, a killed
// program) never leaves a partial file under the model's name; the next copy
// of that name replaces the leftover.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "foundation/result.hpp"

namespace kelno::model_import {

// The answer of model_import. JSON keys, in this order: file, path, size, sha256.
struct ImportedModel {
    std::string file;    // the source's file name, letter case kept
    std::string path;    // the library file's path
    std::uint64_t size;  // bytes hashed
    std::string sha256;  // 64 lower-case hexadecimal digits

    bool operator==(const ImportedModel&) const = default;
};

std::string imported_model_json(const ImportedModel& m);

// The bytes read and the SHA-256 of the file `path`, read in 1 MiB pieces;
// the error is the system's text alone.
struct FileDigest {
    std::uint64_t size = 0;
    std::string sha256;
};
Result<FileDigest> hash_model_file(const std::filesystem::path& path);

// Checks `source` (a whole .gguf file, not a part of a split model, GGUF at
// its start) and copies it into `models_dir` under its own name, or reuses a
// library file of that name and the same size; answers the library file's
// details. Writes nothing to the hash store. Errors, in the order checked:
//   "файл не найден: <source>", "у файла нет имени", "нужен файл .gguf",
//   "это часть разрезанного GGUF. Скопируйте все части в папку моделей
//    вручную или скачайте одним файлом.",
//   "не удалось прочитать начало файла: <cause>",
//   "это не GGUF: в начале файла нет сигнатуры GGUF",
//   the folder's system text, "файл <name> уже есть в библиотеке другого
//   размера. Удалите его в «Библиотеке» и повторите импорт.",
//   "не удалось скопировать модель: <cause>",
//   "не удалось поставить модель в библиотеку: <cause>".
Result<ImportedModel> import_model(const std::filesystem::path& source,
                                   const std::filesystem::path& models_dir);

// Copies `source` (trimmed) into `models_dir` when nothing of its name is
// there and records its digest in the hash store of `data_root` with the
// source "local" (a failed record is only logged); answers the library
// file's name. "файл не найден: <path>", "нужен файл .gguf" (extension gguf
// in any letter case), "у файла нет имени", "модель <name> уже есть в
// библиотеке", "не удалось скопировать <source>: <cause>".
Result<std::string> add_model(std::string_view source, const std::filesystem::path& models_dir,
                              const std::filesystem::path& data_root);

// Hashes the library model `name` (trimmed) and records the digest with the
// source "manual-verify"; answers the digest. "недопустимое имя модели",
// "модель не найдена", the texts of sha256_file and of the record.
Result<std::string> rehash_model(std::string_view name, const std::filesystem::path& models_dir,
                                 const std::filesystem::path& data_root);

// model_import, model_add, model_hash.
std::span<const NamedEntry> model_import_command_entries();

}  // namespace kelno::model_import
