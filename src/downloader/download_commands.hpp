#pragma once
// The hub commands of the model library: repo_files (a repository's file
// list), download_model (one file into the models folder, its digest then
// recorded) and cancel_download.
//
// The cancel slot. One slot for the whole process holds the cancel source of
// the latest download_model (a page has one download bar, and cancel_download
// names no download); it lives in download_commands.cpp behind its own mutex,
// held only to put a source in, to raise it and to empty the slot. A second
// download takes the slot over; the first can then only be ended by signing
// out. Every download also runs as a task of the account's scope, so the
// logout cancels it too; its .part file stays for the next attempt.

#include <optional>
#include <span>
#include <string>

#include "core/account_scope.hpp"
#include "core/app_context.hpp"
#include "core/command.hpp"
#include "downloader/download.hpp"

namespace kelno::downloader {

// download_model after its arguments and the login were checked: the
// repository (`repo`, else the catalogue's language model of the account's
// tier), its file `file` into the models folder, progress as
// "download:progress" events, the digest recorded. Answers the finished
// file's path as a JSON text.
CommandResult download_model(AppContext& app, const AccountHandle& account, const std::string& file,
                             const std::optional<std::string>& repo, const DownloadOptions& options);

// repo_files after the login was checked.
CommandResult repo_files(const std::string& repo, const HubAccess& hub);

// Raises the cancel source in the slot, if any.
void cancel_download();

std::span<const NamedEntry> downloader_command_entries();

}  // namespace kelno::downloader
