#pragma once
// The arguments of attachment_add. Its `data` is a JSON array of up to
// 52,428,800 integers (the file's bytes): read into a tree of JSON values it
// would take some 10 GB, so the call's payload text is read in one pass
// straight into a byte string. The answers are those of the command bridge's
// own argument reading (core/command_args.hpp), word for word: the parser's
// message for a payload that is not JSON, then the argument errors in the
// order name, mime, data.

#include <cstddef>
#include <string>

#include "core/command.hpp"
#include "foundation/result.hpp"

namespace kelno::chat {

// The largest attachment: 50 MiB.
inline constexpr std::size_t kAttachmentLimit = 52'428'800;

struct AttachmentUpload {
    std::string name;
    std::string mime;
    // The bytes of `data`; of a longer array only the first
    // kAttachmentLimit + 1, with `over_limit` set.
    std::string bytes;
    bool over_limit = false;
};

// Reads name, mime and data from the call's payload in one pass.
Result<AttachmentUpload> read_attachment_upload(const Invocation& inv);

// The same through the bridge's parsed tree (CallArgs): the same answers at
// the tree's cost in memory. What read_attachment_upload falls back to should
// its pass and the bridge's parser ever disagree on a broken text.
Result<AttachmentUpload> read_attachment_upload_parsed(const Invocation& inv);

}  // namespace kelno::chat
