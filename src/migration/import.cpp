/*
 * Runs the whole legacy import: under the migration lock it checks the account, the selection and
 * each chosen category's plan, then lets an Importer copy files and databases from the legacy data
 * root into the profile, repair attachment rows and write the older preferences. The Importer
 * reaches both sides through descriptors opened without following links, and notes each file it
 * creates in created_ and each folder in made_folders_. Every step calls keep_going, so a sign-out
 * or session change stops it. Any failure goes through undo, which removes what was created and
 * restores settings; claiming the data and recording the receipt come last.
 */
#include "migration/import.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "core/app_context.hpp"
#include "foundation/logging.hpp"
#include "migration/catalogue.hpp"
#include "migration/folders.hpp"
#include "migration/pinned_db.hpp"
#include "settings/account_state.hpp"
#include "settings/store.hpp"

namespace kelno::migration {
namespace fs = std::filesystem;

namespace {

// The online backup copies this many pages per step and pauses between
// steps, so a large database never holds its locks for long.
constexpr int kBackupPages = 16;
// Pause after every backup step, whether it copied pages or met a lock, so each retry while busy
// also waits this long.
constexpr auto kBackupPause = std::chrono::milliseconds(50);
// How long a backup keeps waiting for a legacy database that stays locked
// before it gives up (the import holds the migration lock meanwhile).
constexpr auto kBackupBusyLimit = std::chrono::seconds(60);

// copy_file allocates one buffer of this size per file and reuses it for every read; keep_going is
// checked once per chunk.
constexpr std::size_t kCopyChunk = 256 * 1024;

// Returned by keep_going and by run_backup when the work is stopped; undo passes it on unchanged.
constexpr std::string_view kInterrupted = "перенос прерван: сеанс входа завершается";

// A file the import created, removed again by the clean-up.
struct Created {
    // The destination as written; remove_created maps it to components below profile_dir.
    fs::path path;
    // copy_file and copy_database fill this in after fstat; while it is none, remove_created
    // deletes whatever entry has the name.
    std::optional<FileId> id;  // what was created; none: created by the settings store
    bool database = false;     // its journal, WAL and shared-memory files go with it
};

// What prepare_destination_folder answers: the opened last folder, where the new file is created
// by name.
struct DestinationFolder {
    UniqueFd folder;
    std::string name;  // the destination's last component
};

// Accepts exactly 64 digits in either case, so an attachment id used as a folder name cannot hold
// a separator, ".", or "..". A 63-character id fails, and its row is deleted.
bool is_hex64(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// The profile folder, reached from the data root without following links.
FsResult<UniqueFd> open_profile(int root, const fs::path& root_path, const UserPaths& paths) {
    // None when profile_dir does not lie beneath the data root or has a non-plain component; that
    // is reported as EINVAL.
    auto names = components_beneath(root_path, paths.profile_dir);
    if (!names) return std::unexpected(EINVAL);
    return open_folder_at(root, *names);
}

// Keeps references to the migration state and account, so it must not outlive them; root_ is
// borrowed and never closed, and is -1 when there is no legacy root.
class Importer {
public:
    Importer(const MigrationState& state, const PermanentAccount& account, int root, fs::path root_path)
        : state_(state), account_(account), root_(root), root_path_(std::move(root_path)) {}

    // Copies every planned file of the kept categories, in order.
    Status copy(const std::vector<CategoryPlan>& plans) {
        // Plans and files go in the order given; the first failure returns at once and leaves
        // created_ for remove_created.
        for (const auto& plan : plans) {
            for (const auto& item : plan.items) {
                // A database item copies only its first listed file, through the online backup;
                // any further files of the item are not copied here.
                if (item.kind == ItemKind::Database) {
                    if (item.files.empty()) continue;
                    KELNO_TRY(copy_database(item.files.front()));
                    continue;
                }
                for (const auto& file : item.files) {
                    KELNO_TRY(copy_file(file));
                }
            }
        }
        return {};
    }

    // Points the attachment rows of the profile's memory database at the
    // copied files and drops the rows whose file is not there.
    Status repair_attachments() {
        const UserPaths& paths = account_.paths;
        auto profile = open_profile(root_, root_path_, paths);
        // No profile, no database path beneath it, or no regular file there all mean nothing to
        // repair, and count as success.
        if (!profile) return {};
        auto db_names = components_beneath(paths.profile_dir, paths.memory_db);
        if (!db_names || db_names->empty()) return {};
        // The last component is the database file; the rest is the folder chain opened from the
        // profile.
        const std::string db_name = db_names->back();
        db_names->pop_back();
        auto db_folder = open_folder_at(profile->get(), *db_names);
        if (!db_folder) return {};
        auto st = stat_at(db_folder->get(), db_name);
        if (!st || !S_ISREG(st->st_mode)) return {};

        KELNO_ASSIGN_OR_RETURN(
            auto db, open_pinned_db(db_folder->get(), db_name, paths.memory_db, /*read_only=*/false));
        // Waits up to five seconds for another connection's lock before an SQLite call reports
        // busy.
        KELNO_TRY(db.set_busy_timeout(std::chrono::seconds(5)));
        // The write lock is taken before the rows are read, so the updates and deletes are one
        // transaction; a failure rolls back and leaves the table as it was.
        KELNO_TRY(db.exec("BEGIN IMMEDIATE"));
        auto repaired = repair_rows(db, *profile);
        if (!repaired) {
            (void)db.exec("ROLLBACK");
            return repaired;
        }
        return db.exec("COMMIT");
    }

    Status repair_rows(sqlite::Db& db, const UniqueFd& profile) {
        const UserPaths& paths = account_.paths;
        KELNO_ASSIGN_OR_RETURN(
            auto table,
            db.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name='attachments'"));
        // A profile database without an attachments table has nothing to repair.
        KELNO_ASSIGN_OR_RETURN(const bool found, table.step());
        if (!found) return {};

        // All rows first: the table is changed below.
        KELNO_ASSIGN_OR_RETURN(auto select, db.prepare("SELECT id, name FROM attachments"));
        // Each row as (id, name), both read as text.
        std::vector<std::pair<std::string, std::string>> rows;
        for (;;) {
            KELNO_ASSIGN_OR_RETURN(const bool row, select.step());
            if (!row) break;
            rows.emplace_back(select.column_text(0), select.column_text(1));
        }

        // When the attachments folder is not beneath the profile, present stays false for every
        // row, so every row is deleted.
        auto attachments = components_beneath(paths.profile_dir, paths.attachments_dir);
        for (const auto& [id, name] : rows) {
            bool present = false;
            // The id and name become path components, so both are checked before any folder is
            // opened.
            if (attachments && is_hex64(id) && plain_name(name)) {
                // Per-row copy: the attachments folder components followed by the id.
                std::vector<std::string> folder_names = *attachments;
                folder_names.push_back(id);
                if (auto folder = open_folder_at(profile.get(), folder_names)) {
                    auto file = stat_at(folder->get(), name);
                    // Only a regular file counts: a link or folder of that name gets the row
                    // deleted.
                    present = file && S_ISREG(file->st_mode);
                }
            }
            // The stored path is attachments_dir/id/name as text; a row with id X and name a.png
            // becomes attachments_dir/X/a.png.
            KELNO_TRY(present ? db.execute("UPDATE attachments SET path=?1 WHERE id=?2",
                                           (paths.attachments_dir / id / name).string(), id)
                              : db.execute("DELETE FROM attachments WHERE id=?1", id));
        }
        return {};
    }

    // Writes the usable older interface language and font size into the
    // account's settings.
    Status apply_browser_preferences(const std::optional<std::string>& language,
                                     std::optional<std::uint32_t> font_size, bool settings_existed) {
        // Checked before any settings file is touched.
        KELNO_TRY(keep_going());

        const fs::path& db_path = account_.paths.settings_db;
        // A settings database that was missing before the import is recorded without an id and as
        // a database, so undo removes it and its journal files by path; listed avoids a second
        // entry when a copy already created it.
        if (!settings_existed && !listed(db_path)) created_.push_back({db_path, std::nullopt, true});
        // The settings store keeps its secrets in protected files beside the
        // database (settings/store.hpp); a settings write may create them.
        std::vector<fs::path> new_secret_files;
        // Notes which secret files are missing before the write; those present afterwards are
        // taken as created by it.
        for (fs::path& file : settings::secret_files(account_.paths)) {
            if (!profile_entry_exists(file)) new_secret_files.push_back(std::move(file));
        }
        // One read-modify-write, so a change stored meanwhile is kept.
        auto saved = settings::update_settings(*account_.task.scope(), [&](settings::AppSettings& settings) {
            // One usable language sets both the interface and the voice language.
            if (usable_language(language)) settings.language = settings.voice.language = *language;
            if (usable_font_size(font_size)) settings.font_size = *font_size;
            return Status{};
        });
        for (fs::path& file : new_secret_files) {
            // Recorded before the result is checked, so undo also removes secret files made by a
            // write that then failed.
            if (profile_entry_exists(file)) created_.push_back({std::move(file), std::nullopt, false});
        }
        if (!saved) return fail(std::move(saved.error()));
        return {};
    }

    // Stops the work once sign-out has begun or the session has changed:
    // every path here belongs to the account that started the import.
    Status keep_going() const {
        // Either a stop requested on the migration state or the account task no longer allowing
        // writes ends the work with kInterrupted.
        if (migration_stop_requested(state_) || !account_.task.can_write())
            return fail(std::string(kInterrupted));
        return {};
    }

    // Deletes the created files, last first; after each, the folders above it
    // that the import made and that became empty. Failures are dropped. A
    // file that is no longer the one created is left alone.
    void remove_created() {
        // Without the profile folder nothing can be reached, so nothing is removed.
        auto profile = open_profile(root_, root_path_, account_.paths);
        if (!profile) return;
        // Last created first, so a file goes before the folders made for it and those folders can
        // be empty when reached.
        for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
            auto names = components_beneath(account_.paths.profile_dir, it->path);
            if (!names || names->empty()) continue;
            const std::string name = names->back();
            names->pop_back();

            // chain[0] is a duplicate of the profile descriptor and chain[k] the folder after k
            // names; each parent is kept so made folders can be removed from it.
            std::vector<UniqueFd> chain;
            // A failed duplicate gives an invalid descriptor, caught by the front check below.
            chain.push_back(UniqueFd(::fcntl(profile->get(), F_DUPFD_CLOEXEC, 0)));
            for (const auto& folder : *names) {
                UniqueFd next(::openat(chain.back().get(), folder.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                // A missing folder or a link on the way stops the walk, and the entry is then
                // skipped.
                if (!next) break;
                chain.push_back(std::move(next));
            }
            // Every folder must have opened: names {a, b} need three descriptors.
            if (chain.size() != names->size() + 1 || !chain.front()) continue;

            const int folder = chain.back().get();
            auto st = stat_at(folder, name);
            // With no id, the entry is removed whatever it is; with an id, only when its device
            // and inode still match, so a file swapped in after creation stays. stat_at does not
            // follow links, so a link has its own id.
            if (st && (!it->id || file_id(*st) == *it->id)) {
                (void)::unlinkat(folder, name.c_str(), 0);
                if (it->database) {
                    // Companion files are removed whether or not they exist; errors are ignored.
                    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
                        (void)::unlinkat(folder, (name + suffix).c_str(), 0);
                    }
                }
            }
            // Only folders this import made, and only once empty; the ones
            // above a folder that was there before were there before too.
            for (std::size_t i = names->size(); i > 0; --i) {
                fs::path folder_path = account_.paths.profile_dir;
                for (std::size_t k = 0; k < i; ++k) folder_path /= (*names)[k];
                // From the deepest folder up: for names {a, b}, b is removed from chain[1], then a
                // from chain[0]. The walk stops at the first folder not made here or not empty,
                // since AT_REMOVEDIR fails on a non-empty folder.
                if (!made_folders_.contains(folder_path)) break;
                if (::unlinkat(chain[i - 1].get(), (*names)[i - 1].c_str(), AT_REMOVEDIR) != 0) break;
            }
        }
    }

private:
    // Compares lexically normalised text, so a/./b and a/b match; nothing is looked up on disk.
    bool listed(const fs::path& path) const {
        for (const auto& c : created_) {
            if (c.path.lexically_normal() == path.lexically_normal()) return true;
        }
        return false;
    }

    // Opens the profile afresh on each call; any failure counts as absent. A dangling link counts
    // as existing, since stat_at does not follow it.
    bool profile_entry_exists(const fs::path& path) const {
        auto profile = open_profile(root_, root_path_, account_.paths);
        auto names = components_beneath(account_.paths.profile_dir, path);
        if (!profile || !names || names->empty()) return false;
        const std::string name = names->back();
        names->pop_back();
        auto folder = open_folder_at(profile->get(), *names);
        return folder && stat_at(folder->get(), name).has_value();
    }

    // Makes sure every folder on the destination's way exists as a real
    // folder inside the profile, creating the missing ones, and gives the
    // last one opened.
    Result<DestinationFolder> prepare_destination_folder(const fs::path& destination) {
        // A destination needs both a folder and a file name.
        if (!destination.has_parent_path() || !destination.has_filename()) {
            return fail("не удалось определить папку назначения");
        }
        auto profile = open_profile(root_, root_path_, account_.paths);
        if (!profile) return fail(with_os_error("корень профиля недоступен: ", profile.error()));
        // components_after, not components_beneath, so a path outside the profile and an unsafe
        // component get different messages.
        auto names = components_after(account_.paths.profile_dir, destination);
        if (!names || names->empty()) return fail("папка назначения вышла за пределы профиля");
        if (!all_plain(*names)) return fail("путь назначения содержит небезопасный компонент");
        const std::string name = names->back();
        names->pop_back();

        // The walk starts at the profile descriptor, and current is replaced by each folder
        // opened.
        UniqueFd current = std::move(*profile);
        fs::path made_path = account_.paths.profile_dir;
        for (const auto& folder : *names) {
            constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            UniqueFd next(::openat(current.get(), folder.c_str(), kFlags));
            // A missing folder is created, then opened again with O_NOFOLLOW; EEXIST means it
            // appeared meanwhile, and if a link or file appeared instead, the reopen fails below.
            // The mode 0777 is narrowed by the process umask.
            if (!next && errno == ENOENT) {
                if (::mkdirat(current.get(), folder.c_str(), 0777) == 0) {
                    // Only folders this call made are recorded, keyed by the same path text
                    // remove_created rebuilds.
                    made_folders_.insert(made_path / folder);
                } else if (errno != EEXIST) {
                    return fail(with_os_error("не удалось создать папку профиля: ", errno));
                }
                // errno from this open is what the check below reads.
                next.reset(::openat(current.get(), folder.c_str(), kFlags));
            }
            if (!next) {
                if (is_link_or_not_folder(errno)) {
                    return fail("папка назначения содержит ссылку или не является каталогом");
                }
                return fail(with_os_error("папка назначения недоступна: ", errno));
            }
            current = std::move(next);
            made_path /= folder;
        }
        return DestinationFolder{std::move(current), name};
    }

    // The folder of a legacy file, reached from the data root without links.
    FsResult<std::pair<UniqueFd, std::string>> open_source_folder(const fs::path& source) const {
        // The source is relative to the data root; a root, ".", ".." or an empty path is EINVAL.
        auto names = plain_components(source);
        if (!names || names->empty()) return std::unexpected(EINVAL);
        std::string name = names->back();
        names->pop_back();
        auto folder = open_folder_at(root_, *names);
        if (!folder) return std::unexpected(folder.error());
        return std::pair{std::move(*folder), std::move(name)};
    }

    Status copy_file(const PlannedFile& file) {
        KELNO_TRY(keep_going());
        KELNO_ASSIGN_OR_RETURN(auto dest, prepare_destination_folder(file.destination));

        constexpr std::string_view kUnreadable = "legacy-файл не читается: ";
        // The source is opened before the target is created, so an unreadable source leaves
        // nothing to clean up.
        auto source_folder = open_source_folder(file.source);
        if (!source_folder) return fail(with_os_error(kUnreadable, source_folder.error()));
        auto source = open_regular_file_at(source_folder->first.get(), source_folder->second);
        if (!source) return fail(with_os_error(kUnreadable, source.error()));

        auto target = create_file_at(dest.folder.get(), dest.name);
        if (!target)
            return fail(with_os_error("файл назначения уже существует или недоступен: ", target.error()));
        // Recorded before fstat, so if fstat fails the new file is still removed, by path alone.
        created_.push_back({file.destination, std::nullopt, false});
        struct stat st {};
        if (::fstat(target->get(), &st) != 0) return fail(os_error_text(errno));
        created_.back().id = file_id(st);

        std::string buffer(kCopyChunk, '\0');
        for (;;) {
            KELNO_TRY(keep_going());
            ssize_t n = ::read(source->get(), buffer.data(), buffer.size());
            if (n < 0) {
                // A read broken by a signal is retried; any other read error ends the copy.
                if (errno == EINTR) continue;
                return fail(with_os_error("копирование файла не удалось: ", errno));
            }
            if (n == 0) break;
            if (auto w =
                    write_all(target->get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
                !w) {
                return fail(with_os_error("копирование файла не удалось: ", w.error()));
            }
        }
        // The copy counts only once its data are flushed.
        if (auto synced = sync_file(target->get()); !synced) return fail(os_error_text(synced.error()));
        return {};
    }

    Status copy_database(const PlannedFile& file) {
        KELNO_TRY(keep_going());
        KELNO_ASSIGN_OR_RETURN(auto dest, prepare_destination_folder(file.destination));

        // The target is made empty with O_EXCL to take the name and learn its identity; its
        // descriptor closes at the end of the block, before SQLite opens the name.
        FileId created_id;
        {
            auto target = create_file_at(dest.folder.get(), dest.name);
            if (!target) return fail(with_os_error("не удалось подготовить базу профиля: ", target.error()));
            created_.push_back({file.destination, std::nullopt, true});
            struct stat st {};
            if (::fstat(target->get(), &st) != 0) return fail(os_error_text(errno));
            created_id = file_id(st);
            created_.back().id = created_id;
        }

        constexpr std::string_view kSourceFailed = "legacy-база не открылась: ";
        auto source_folder = open_source_folder(file.source);
        if (!source_folder) return fail(with_os_error(kSourceFailed, source_folder.error()));
        auto source_st = stat_at(source_folder->first.get(), source_folder->second);
        if (!source_st) return fail(with_os_error(kSourceFailed, source_st.error()));
        // A link is reported as ELOOP and any other non-regular entry as EINVAL, before SQLite
        // sees the name.
        if (!S_ISREG(source_st->st_mode)) {
            return fail(with_os_error(kSourceFailed, S_ISLNK(source_st->st_mode) ? ELOOP : EINVAL));
        }
        // The legacy database is opened read-only through its folder descriptor; root_path_ /
        // source is only the name shown in messages.
        auto source =
            open_pinned_db(source_folder->first.get(), source_folder->second, root_path_ / file.source,
                           /*read_only=*/true);
        if (!source) return fail(std::string(kSourceFailed) + source.error());

        auto target = open_pinned_db(dest.folder.get(), dest.name, file.destination, /*read_only=*/false);
        if (!target) return fail("новая база профиля не открылась: " + target.error());
        // After SQLite has opened the name, its device and inode must still be those of the file
        // created above, or the entry was replaced meanwhile.
        auto now = stat_at(dest.folder.get(), dest.name);
        if (!now || file_id(*now) != created_id)
            return fail("новая база профиля не открылась: файл подменён");

        return run_backup(*source, *target);
    }

    // SQLite's online backup in small steps with pauses; a busy or locked
    // source is waited for.
    Status run_backup(sqlite::Db& source, sqlite::Db& target) {
        // Copies the source's main database into the target's main database.
        sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
        if (backup == nullptr) return fail("не удалось подготовить копию SQLite: " + target.error_message());

        // busy marks a continuous stretch of busy steps; busy_since is its start, reset by any
        // step that copies. Busy from 0 s, a copying step at 30 s, busy again from 40 s: the limit
        // is then reached at 100 s.
        bool busy = false;
        std::chrono::steady_clock::time_point busy_since{};
        int rc = SQLITE_OK;
        bool interrupted = false;
        for (;;) {
            // Checked before the first step too, so a stop already requested copies nothing.
            if (!keep_going()) {
                interrupted = true;
                break;
            }
            rc = sqlite3_backup_step(backup, kBackupPages);
            if (rc == SQLITE_DONE) break;
            if (rc == SQLITE_OK) {
                busy = false;
            } else if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
                auto now = std::chrono::steady_clock::now();
                if (!busy) busy_since = now;
                busy = true;
                // Leaving with rc still busy takes the error path below.
                if (now - busy_since >= kBackupBusyLimit) break;
            } else {
                break;
            }
            std::this_thread::sleep_for(kBackupPause);
        }
        // Always called, so the backup object is released even when interrupted or failing.
        int finish_rc = sqlite3_backup_finish(backup);
        if (interrupted) return fail(std::string(kInterrupted));
        if (rc == SQLITE_DONE && finish_rc == SQLITE_OK) return {};
        // The target connection's message is used when it holds an error; otherwise the text for
        // rc, or for finish_rc when the steps ended with SQLITE_DONE.
        std::string cause = sqlite3_errcode(target.handle()) != SQLITE_OK
                                ? target.error_message()
                                : std::string(sqlite3_errstr(rc == SQLITE_DONE ? finish_rc : rc));
        return fail("не удалось перенести базу SQLite: " + cause);
    }

    const MigrationState& state_;
    const PermanentAccount& account_;
    int root_;
    fs::path root_path_;
    std::vector<Created> created_;
    // Keys are profile_dir joined with the created components.
    std::set<fs::path> made_folders_;  // folders prepare_destination_folder created
};

// ::stat follows links, so a link to a regular file counts as existing.
bool regular_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<Receipt> import_legacy_migration(AppContext& app, const std::vector<std::string>& selection,
                                        const std::optional<std::string>& language,
                                        std::optional<std::uint32_t> font_size, const DecisionSteps& steps) {
    // The lock lives until return, so the clean-up also runs under it.
    KELNO_ASSIGN_OR_RETURN(auto lock, MigrationLock::acquire(app.state<migration::MigrationState>()));
    KELNO_ASSIGN_OR_RETURN(auto account, require_permanent_account(app));
    const UserPaths& paths = account.paths;
    // Both refusals come before anything is touched, so they need no undo.
    if (legacy_claimed()) return fail("legacy-данные уже назначены другому аккаунту");
    KELNO_ASSIGN_OR_RETURN(const auto existing, read_receipt(paths.migration_receipt));
    if (existing) return fail("решение о переносе уже сохранено");

    // The set drops duplicates, and erasing the browser id leaves only category ids: {"memory",
    // "memory", "browser-preferences"} gives ids {"memory"} and browser true.
    std::set<std::string> ids(selection.begin(), selection.end());
    const bool browser = ids.erase(std::string(kBrowserPreferences)) > 0;
    if (!browser && ids.empty()) return fail("выберите хотя бы одну категорию для переноса");
    if (browser && !usable_language(language) && !usable_font_size(font_size)) {
        return fail("нет допустимых старых настроек интерфейса для переноса");
    }

    AccountScope& scope = *account.task.scope();
    // The settings before the import, restored by undo.
    KELNO_ASSIGN_OR_RETURN(const auto previous, settings::load_existing_settings(scope));
    const bool settings_existed = regular_file(paths.settings_db);

    const fs::path root_path = app_data_root();
    // The legacy root may be absent; root_fd then stays empty and the Importer gets -1.
    KELNO_ASSIGN_OR_RETURN(auto root, open_legacy_root(root_path));
    std::optional<int> root_fd;
    if (root) root_fd = root->get();

    std::vector<CategoryPlan> kept;
    std::vector<std::string> imported;
    // Plans follow the order of legacy_categories, not of the selection.
    for (const auto& category : legacy_categories(paths)) {
        if (!ids.contains(category.id)) continue;
        KELNO_ASSIGN_OR_RETURN(auto plan, plan_category(root_fd, root_path, category, paths));
        // A chosen category with no files left or with a conflict fails before anything is copied.
        if (plan.summary.files == 0) {
            return fail("в категории «" + category.title + "» больше нет legacy-файлов");
        }
        if (plan.summary.conflicts > 0) {
            return fail("категория «" + category.title +
                        "» уже содержит файлы профиля; перезапись запрещена");
        }
        imported.push_back(category.id);
        kept.push_back(std::move(plan));
    }
    // An id that matches no category leaves kept short: {"memory", "unknown"} keeps one plan of
    // two and fails.
    if (kept.size() < ids.size()) return fail("запрошена неизвестная категория переноса");
    if (browser) imported.emplace_back(kBrowserPreferences);

    // From here on a failure removes what was created and restores settings.
    Importer importer(app.state<migration::MigrationState>(), account, root_fd.value_or(-1), root_path);
    // Removes what was created, restores settings only while the session is still the one that
    // started, logs, and answers the error.
    auto undo = [&](std::string error) -> Result<Receipt> {
        importer.remove_created();
        if (scope.still_current()) {
            settings::restore_account_settings(app, scope, settings_existed, previous);
        } else {
            log::warn(log::kLibTarget, "перенос legacy-данных: настройки не восстановлены, сеанс сменился");
        }
        log::warn(log::kLibTarget, "перенос legacy-данных отменён", {{"error", error}});
        return fail(std::move(error));
    };

    if (auto st = importer.copy(kept); !st) return undo(std::move(st.error()));
    // Attachment rows are repaired only when the memory category was chosen.
    if (ids.contains("memory")) {
        if (auto st = importer.repair_attachments(); !st) return undo(std::move(st.error()));
    }
    if (browser) {
        if (auto st = importer.apply_browser_preferences(language, font_size, settings_existed); !st) {
            return undo(std::move(st.error()));
        }
    }

    if (auto st = importer.keep_going(); !st) return undo(std::move(st.error()));
    // The reloaded account state also sets the agent mode.
    auto reloaded = settings::reload_account_state(app, scope);
    if (!reloaded) return undo(std::move(reloaded.error()));
    settings::apply_agent_mode(app, *reloaded);

    if (auto st = importer.keep_going(); !st) return undo(std::move(st.error()));
    // The claim comes after every copy and settings step; if it fails, nothing is claimed and undo
    // runs alone.
    if (auto st = steps.claim(); !st) return undo(std::move(st.error()));

    Receipt receipt{
        .skipped = false, .imported = std::move(imported), .decided_at = std::to_string(unix_now_secs())};
    // A failed record releases the claim taken just before, then undoes the rest.
    if (auto st = steps.record(paths, receipt); !st) {
        release_legacy_claim();
        return undo(std::move(st.error()));
    }
    return receipt;
}

}  // namespace kelno::migration
