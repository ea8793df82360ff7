// The entries of attachment_add and attachments_delete.

#include <array>
#include <string>

#include "chat/attachment_payload.hpp"
#include "chat/attachments.hpp"
#include "core/app_context.hpp"
#include "core/command_args.hpp"

namespace kelno::chat {
namespace {

// AttachmentInfo. The payload's `data` is read without the bridge's tree
// (chat/attachment_payload.hpp).
void invoke_attachment_add(AppContext& app, Invocation&& inv) {
    // The payload is read and checked before the account is asked for.
    auto upload = read_attachment_upload(inv);
    if (!upload) return answer(inv, fail(std::move(upload.error())));
    KELNO_ACCOUNT(account);
    // over_limit means data held more than kAttachmentLimit bytes. The reader stops keeping bytes
    // past the limit, so the upload is refused here instead of being stored cut short.
    if (upload->over_limit) return answer(inv, fail("вложение больше лимита 50 МБ"));
    // Both entries run their attachment work under a task started from the account.
    const AccountTask task = account->start_task();
    auto info = add_attachment(task, upload->name, std::move(upload->mime), upload->bytes);
    answer(inv, info ? CommandResult(attachment_info_json(*info)) : fail(std::move(info.error())));
}

// null.
void invoke_attachments_delete(AppContext& app, Invocation&& inv) {
    KELNO_ARGS(args, inv);
    KELNO_ARG(id, args->get<std::string>("id"));
    KELNO_ACCOUNT(account);
    const AccountTask task = account->start_task();
    answer_status(inv, delete_attachment(task, *id));
}

// Maps each command name to its invoker. attachment_command_entries hands the array out as a span,
// without copying it.
constexpr std::array kEntries{
    NamedEntry{"attachment_add", &invoke_attachment_add},
    NamedEntry{"attachments_delete", &invoke_attachments_delete},
};

}  // namespace

std::span<const NamedEntry> attachment_command_entries() { return kEntries; }

}  // namespace kelno::chat
