// The script bridge in a real web view, on a private X server: a page that
// is not the program's own reaches nothing through the bridge's message
// handler, and its "listening" lets none of the held events out; the
// program's own page then gets them.

#include "main_loop.hpp"
#include "platform/gtk/bridge.hpp"
#include "platform/gtk/event_batch.hpp"
#include "private_display.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace twk {
namespace {

using test::run_until;

const auto* const g_display = ::testing::AddGlobalTestEnvironment(new test::PrivateDisplay);

const std::string k_refusal = R"({"err":"Only the program's own pages reach the program"})";

// Runs `body` in the page as an async function with `args` and waits for the
// value it returns, as text; an exception gives "threw: TEXT".
std::optional<std::string> run_in_page(WebKitWebView* view, const char* body,
                                       GVariant* args = nullptr) {
    struct Outcome {
        bool done = false;
        std::string text;
    } outcome;
    webkit_web_view_call_async_javascript_function(
        view, body, -1, args, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                out->text = std::string("threw: ") + error->message;
                g_error_free(error);
            } else {
                gchar* text = jsc_value_to_string(value);
                out->text = text;
                g_free(text);
                g_object_unref(value);
            }
            out->done = true;
        },
        &outcome);
    const auto answered = run_until([&] { return outcome.done; }, "the page's answer to a script");
    if (!answered) {
        ADD_FAILURE() << answered.message();
        return std::nullopt;
    }
    return outcome.text;
}

// Posts `message` to the bridge's handler as a page's own script could, and
// gives the bridge's answer.
std::optional<std::string> post(WebKitWebView* view, const std::string& message) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "message", "s", message.c_str());
    return run_in_page(view,
                       "return await window.webkit.messageHandlers.tarnwick.postMessage(message);",
                       g_variant_dict_end(&args));
}

// A real view with the bridge and the event batch wired as the shell wires
// them: the events are held until a page listens.
class BridgeInView : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        m_bridge = std::make_unique<Bridge>(
            content,
            [this](const Call& call) {
                invoked.push_back(call.name());
                return false;
            },
            [this](const std::string& op) -> Result<Json> {
                window_ops.push_back(op);
                return Json();
            },
            [](std::function<void()> fn) { fn(); }, [this] { m_events.release(); });
        m_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
        g_object_unref(content);
        m_bridge->attach(m_view);
        g_signal_connect(m_view, "load-changed", G_CALLBACK(&BridgeInView::on_load_changed),
                         &m_loads_finished);
        m_window = gtk_offscreen_window_new();
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        gtk_widget_show_all(m_window);
    }
    void TearDown() override {
        m_bridge->attach(nullptr);
        if (m_window != nullptr) {
            gtk_widget_destroy(m_window);
        }
    }

    // Shows `html` as if it came from `uri`.
    ::testing::AssertionResult show(const char* html, const char* uri) {
        const int before = m_loads_finished;
        webkit_web_view_load_html(m_view, html, uri);
        const std::string what = std::string("the load of ") + uri;
        auto loaded = run_until([&] { return m_loads_finished > before; }, what.c_str());
        if (!loaded) {
            return loaded;
        }
        const char* shown = webkit_web_view_get_uri(m_view);
        if (shown == nullptr || std::string(shown) != uri) {
            return ::testing::AssertionFailure()
                   << "the view shows " << (shown ? shown : "nothing") << ", not " << uri;
        }
        return ::testing::AssertionSuccess();
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) {
            ++*static_cast<int*>(data);
        }
    }

    struct Delivery {
        std::string shown; // the view's address when the batch went out
        Json events;
    };

    std::vector<std::string> invoked;
    std::vector<std::string> window_ops;
    std::vector<Delivery> delivered;

    WebKitWebView* m_view = nullptr;
    std::unique_ptr<Bridge> m_bridge;
    EventBatch m_events{[this](const std::string& batch) {
                            const char* shown = webkit_web_view_get_uri(m_view);
                            delivered.push_back({shown ? shown : "", Json::parse(batch)});
                            m_bridge->deliver_events(batch);
                        },
                        EventBatch::k_frame, EventBatch::Start::held};
    GtkWidget* m_window = nullptr;
    int m_loads_finished = 0;
};

TEST_F(BridgeInView, AnotherPagesMessagesAreRefusedAndItsListeningReleasesNoEvent) {
    m_events.push("twk", R"({"type":"add","n":1})");
    m_events.push("twk", R"({"type":"add","n":2})");

    const char* foreign_pages[] = {"http://127.0.0.1:9/page.html", "about:blank",
                                   "file:///tmp/page.html"};
    const std::string messages[] = {
        R"({"kind":"listening"})",
        R"({"kind":"invoke","name":"get_settings","args":{}})",
        R"({"kind":"window","op":"close"})",
    };
    for (const char* page : foreign_pages) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(show("<!doctype html><title>Another page</title>", page));
        EXPECT_EQ(run_in_page(m_view, "return typeof window.tarnwick;"), std::string("undefined"))
            << "the bridge script went into another page";
        for (const std::string& message : messages) {
            EXPECT_EQ(post(m_view, message), k_refusal) << message;
        }
    }
    EXPECT_TRUE(invoked.empty()) << "a command ran for another page: " << invoked.front();
    EXPECT_TRUE(window_ops.empty()) << "another page moved the window: " << window_ops.front();
    for (const Delivery& d : delivered) {
        ADD_FAILURE() << "held events went out while the view showed " << d.shown << ": "
                      << d.events.dump();
    }

    // The program's own page listens and gets what was held, once.
    ASSERT_TRUE(show(R"(<!doctype html><script>
        window.got = [];
        window.tarnwick.listen("twk", (event) => window.got.push(event));
        </script>)",
                     "twk://app/index.html"));
    ASSERT_TRUE(run_until([&] { return !delivered.empty(); },
                          "the held events after the program's own page listened"));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].shown, "twk://app/index.html");
    EXPECT_EQ(run_in_page(m_view, "return JSON.stringify(window.got);"),
              std::string(R"([{"type":"add","n":1},{"type":"add","n":2}])"));
}

} // namespace
} // namespace twk
