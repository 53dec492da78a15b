// The script bridge: the messages of the page's `window.tarnwick` read
// within bounds and handed to the program's commands or the window, the
// replies kept until a command answers however late, and events delivered
// to the page.

#include "platform/gtk/bridge.hpp"

#include "platform/gtk/asset_scheme.hpp"
#include "platform/gtk/injected.hpp"
#include "util/json.hpp"

namespace twk {

namespace {

// The name of the script message handler that the bridge script posts to.
constexpr const char* k_handler = "tarnwick";

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Holds a script's reply (and the script context it answers in) until the
// command answers, however late. Created, used and freed on the main thread.
class PendingReply {
public:
    PendingReply(JSCValue* message, WebKitScriptMessageReply* reply)
        : m_context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))),
          m_reply(webkit_script_message_reply_ref(reply)) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(m_reply);
        g_object_unref(m_context);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void send(const Result<Json>& result) {
        const std::string text =
            result ? dump(Json{{"ok", *result}}) : dump(Json{{"err", result.error()}});
        JSCValue* value = jsc_value_new_string(m_context, text.c_str());
        webkit_script_message_reply_return_value(m_reply, value);
        g_object_unref(value);
    }

private:
    JSCContext* m_context;
    WebKitScriptMessageReply* m_reply;
};

} // namespace

Bridge::Bridge(WebKitUserContentManager* content, InvokeHandler invoke, WindowOperation window,
               ToMain to_main, Listening listening)
    : m_invoke(std::move(invoke)), m_window(std::move(window)), m_to_main(std::move(to_main)),
      m_listening(std::move(listening)) {
    const gchar* own_pages[] = {k_page_pattern, nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(injected("bridge.js").c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    const std::string message_signal =
        std::string("script-message-with-reply-received::") + k_handler;
    g_signal_connect(content, message_signal.c_str(), G_CALLBACK(&Bridge::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, k_handler,
                                                                           nullptr);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<Bridge*>(data)->handle_message(value, reply);
    return TRUE;
}

void Bridge::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto* pending = new PendingReply(value, reply);
    auto answer_now = [pending](const Result<Json>& result) {
        pending->send(result);
        delete pending;
    };
    if (m_view == nullptr || !is_page_scheme(webkit_web_view_get_uri(m_view))) {
        answer_now(error("Only the program's own pages reach the program"));
        return;
    }
    // Bounded as the headless front end's command lines are: a message too
    // long or too deep is refused before any of it is built.
    Json message;
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        auto read = read_message_json(text);
        g_free(text);
        if (read && !read->too_deep) {
            message = std::move(read->value);
        }
    }
    if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
        answer_now(error("unreadable message"));
        return;
    }
    const std::string kind = message["kind"].get<std::string>();
    if (kind == "listening") {
        if (m_listening) {
            m_listening();
        }
        answer_now(Json());
        return;
    }
    if (kind == "window") {
        const auto op = message.find("op");
        answer_now(m_window(op != message.end() && op->is_string() ? op->get<std::string>()
                                                                   : std::string()));
        return;
    }
    if (kind != "invoke" || !message.contains("name") || !message["name"].is_string()) {
        answer_now(error("unreadable message"));
        return;
    }
    std::string name = message["name"].get<std::string>();
    // Commands answer from any thread; the reply goes out on the main thread.
    Call::Responder responder = [to_main = m_to_main, pending](Result<Json> result) {
        to_main([pending, result = std::move(result)] {
            pending->send(result);
            delete pending;
        });
    };
    const auto bytes = message.find("bytes");
    const auto args = message.find("args");
    Call call =
        bytes != message.end() && *bytes == true
            ? Call::with_bytes_payload(name, std::move(responder))
            : Call(name, args != message.end() ? *args : Json::object(), std::move(responder));
    // No exception may cross GTK's C frames; a command that throws fails.
    try {
        if (!m_invoke || !m_invoke(call)) {
            call.fail("Command " + name + " not found");
        }
    } catch (const std::exception& e) {
        call.fail(e.what());
    }
}

void Bridge::deliver_events(const std::string& batch) {
    if (m_view == nullptr) {
        return;
    }
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "events", "s", batch.c_str());
    const std::string& script = injected("event_batch.js");
    webkit_web_view_call_async_javascript_function(
        m_view, script.c_str(), static_cast<gssize>(script.size()), g_variant_dict_end(&args),
        nullptr, nullptr, nullptr, nullptr, nullptr);
}

} // namespace twk
