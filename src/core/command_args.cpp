/*
 * Builds a call's arguments from an invocation, parsing the JSON payload once, and words the
 * errors that get and get_framed report.
 */
#include "core/command_args.hpp"

namespace kelno {

Result<CallArgs> CallArgs::of(const Invocation& inv) {
    CallArgs args;
    args.command_ = inv.name;
    args.bytes_ = inv.bytes_payload;
    // A bytes call leaves the payload node empty, and every get fails before reading it. An empty
    // text is parsed as {}.
    if (!inv.bytes_payload) {
        KELNO_ASSIGN_OR_RETURN(args.payload_,
                               json::parse(inv.payload.empty() ? std::string_view("{}") : inv.payload));
    }
    return args;
}

std::string CallArgs::bytes_payload_error(std::string_view name) const {
    return "command " + command_ + " expected a value for key " + json::camel_case(name) +
           " but the IPC call used a bytes payload";
}

bool CallArgs::has(std::string_view name) const {
    return payload_.kind == json::Kind::Object && payload_.find(json::camel_case(name)) != nullptr;
}

}  // namespace kelno
