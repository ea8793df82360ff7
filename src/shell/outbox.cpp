/*
 * Carries events and command answers from any thread to the GUI thread. emit and answer push items
 * onto a queue under a mutex, and one idle callback drains it. The drain returns each answer
 * through its WebKit reply and gathers events into one delivery script per recipient window,
 * keeping the push order. Items are queued only while a runtime is attached. ReplySlot holds one
 * call's reply, lets at most one answer through, and answers with a failure from its destructor
 * when none was given.
 */
#include <map>
#include <nlohmann/json.hpp>

#include "foundation/logging.hpp"
#include "foundation/thread_check.hpp"
#include "shell/policy.hpp"
#include "shell/runtime.hpp"

namespace kelno::shell {

// Returns the envelope at once instead of queueing it, and releases only the string value it made,
// not the reply.
void reply_now(WebKitScriptMessageReply* reply, JSCContext* context, const CommandResult& result) {
    const std::string envelope = reply_envelope(result);
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

void Outbox::emit(std::string_view event, std::string payload_json, std::optional<std::string> target) {
    // A broken payload would break the whole batch script it travels in.
    if (!nlohmann::json::accept(payload_json)) {
        log::warn("kelno_shell", "event payload is not valid JSON; sent as null", {{"event", event}});
        payload_json = "null";
    }
    push(Item{.event = std::string(event), .payload = std::move(payload_json), .target = std::move(target)});
}

void Outbox::answer(WebKitScriptMessageReply* reply, JSCContext* context, std::string envelope) {
    Item item;
    item.payload = std::move(envelope);
    item.reply = reply;
    item.context = context;
    push(std::move(item));
}

void Outbox::push(Item item) {
    std::lock_guard lock(mu_);
    // Without a running application nobody can receive the item. An answer's
    // references are then left to the end of the process: they may only be
    // released on the GUI thread.
    if (runtime_ == nullptr) return;
    queue_.push_back(std::move(item));
    // source_ is 0 while no drain is scheduled, so a burst of pushes schedules a single idle
    // callback. drain resets source_ under the same lock before it works, so a push made during a
    // drain schedules the next one.
    if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, drain_cb, this, nullptr);
}

void Outbox::attach(Runtime* runtime) {
    std::lock_guard lock(mu_);
    runtime_ = runtime;
}

void Outbox::detach() {
    std::lock_guard lock(mu_);
    runtime_ = nullptr;
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
    queue_.clear();
}

gboolean Outbox::drain_cb(gpointer self) {
    static_cast<Outbox*>(self)->drain();
    return G_SOURCE_REMOVE;
}

void Outbox::drain() {
    KELNO_CHECK_THREAD(Gui);
    std::vector<Item> items;
    Runtime* runtime;
    {
        std::lock_guard lock(mu_);
        items.swap(queue_);
        source_ = 0;
        runtime = runtime_;
    }
    if (runtime == nullptr) return;

    // Events collected per window since the last answer, in order.
    std::map<std::string, std::vector<Delivery>, std::less<>> batches;
    auto flush = [&] {
        // The map is ordered by label, so scripts go out to windows in label order, while each
        // window keeps its push order. A window that has closed since is skipped.
        for (const auto& [label, batch] : batches) {
            Window* window = runtime->find_window(label);
            if (window == nullptr) continue;
            const std::string script = delivery_script(batch);
            webkit_web_view_evaluate_javascript(window->view, script.data(),
                                                static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        }
        batches.clear();
    };

    // Each Delivery views its item's event and payload texts, so every flush must run while items
    // is still alive.
    for (const Item& item : items) {
        if (item.reply != nullptr) {
            // Events pushed before an answer reach their pages before that answer resolves its
            // call.
            flush();
            JSCValue* value = jsc_value_new_string(item.context, item.payload.c_str());
            webkit_script_message_reply_return_value(item.reply, value);
            g_object_unref(value);
            // These release the references that ReplySlot took when it was built.
            webkit_script_message_reply_unref(item.reply);
            g_object_unref(item.context);
            continue;
        }
        // A saved design repaints the windows behind their pages, whoever sent it.
        if (item.event == kDesignEvent) {
            if (auto design = design_of_payload(item.payload)) runtime->show_design_background(*design);
        }
        for (const Listener* l : runtime->listeners().recipients(item.event, item.target)) {
            batches[l->window].push_back(Delivery{
                .handler = l->handler, .event = item.event, .id = l->id, .payload_json = item.payload});
        }
    }
    flush();
}

ReplySlot::ReplySlot(std::shared_ptr<Outbox> outbox, WebKitScriptMessageReply* reply, JSCContext* context)
    : outbox_(std::move(outbox)),
      reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

// A slot dropped without an answer still settles the page's promise, with this failure.
ReplySlot::~ReplySlot() { answer(fail("the command ended without an answer")); }

void ReplySlot::answer(const CommandResult& result) {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    {
        std::lock_guard lock(mu_);
        // Taking the pointers out under the lock lets only the first answer through, whether it
        // comes from a command or from the destructor.
        reply = std::exchange(reply_, nullptr);
        context = std::exchange(context_, nullptr);
    }
    if (reply == nullptr) return;
    outbox_->answer(reply, context, reply_envelope(result));
}

}  // namespace kelno::shell
