#include "fetch/transfer_loop.hpp"
#include "support/http_client.hpp"
#include "support/https_server.hpp"
#include "support/slow_body.hpp"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <thread>

namespace twk {
namespace {

TEST(TransferLoopTest, ARequestThatCurlRefusesEndsWithAnErrorInsteadOfWaiting) {
    const auto client = test::test_client();
    TransferLoop holder(*client);
    TransferLoop loop(*client);
    CURL* easy = holder.acquire();
    ASSERT_NE(easy, nullptr);
    curl_easy_setopt(easy, CURLOPT_URL, "https://127.0.0.1:9/");
    holder.start(easy, [](CURL*, CURLcode) {});

    // A handle that another multi handle holds is refused by curl.
    std::optional<CURLcode> ended;
    loop.start(easy, [&](CURL*, CURLcode code) { ended = code; });
    loop.run([&] { return ended.has_value(); });
    EXPECT_EQ(ended, TransferLoop::k_request_refused);

    // The handle went back to `loop`; the holder owns it again from here.
    EXPECT_EQ(loop.acquire(), easy);
    holder.drop(easy);
}

TEST(TransferLoopTest, WorkPostedFromAnotherThreadWakesTheLoop) {
    const auto client = test::test_client();
    TransferLoop loop(*client);
    bool ran = false;
    // Nothing else is due: only the post ends the wait.
    std::thread poster([mailbox = loop.mailbox(), &ran] { mailbox->post([&ran] { ran = true; }); });
    loop.run([&] { return ran; });
    poster.join();
    EXPECT_TRUE(ran);
}

TEST(TransferLoopTest, ARequestWhoseAnswerStopsEndsAfterTheClientsReadStall) {
    using namespace std::chrono_literals;
    test::ScopedEnv ca("SSL_CERT_FILE", test::TestHttpsServer::ca_file());
    const auto stop = test::make_stop_flag();
    test::TestHttpsServer server;
    // A byte now and then keeps a request going; a silence as long as the
    // stall ends it.
    server.server().Get("/steady", [&](const httplib::Request&, httplib::Response& res) {
        test::send_slowly(res, {"slow", 1, 500ms}, stop);
    });
    server.server().Get("/stops", [&](const httplib::Request&, httplib::Response& res) {
        test::send_slowly(res, {"half", 2, 1h}, stop);
    });
    server.start();
    auto client = HttpClient::create({.read_stall = 2s});
    ASSERT_TRUE(client);
    TransferLoop loop(**client);

    std::map<std::string, CURLcode> ended;
    std::map<std::string, std::string> bodies;
    for (const std::string path : {"/steady", "/stops"}) {
        CURL* easy = loop.acquire();
        ASSERT_NE(easy, nullptr);
        curl_easy_setopt(easy, CURLOPT_URL, server.url(path).c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bodies[path]);
        curl_easy_setopt(
            easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t, std::size_t n, void* user) {
                static_cast<std::string*>(user)->append(data, n);
                return n;
            });
        loop.start(easy, [&ended, path](CURL*, CURLcode code) { ended[path] = code; });
    }
    // Should nothing end the stalled request, the test gives up on it long
    // before the host's hour is over.
    bool given_up = false;
    loop.after(30s, [&] { given_up = true; });
    loop.run([&] { return ended.size() == 2 || given_up; });
    stop->store(true);
    ASSERT_FALSE(given_up) << "a request still ran 30 s after its start: nothing ended the stall";
    EXPECT_EQ(ended["/steady"], CURLE_OK);
    EXPECT_EQ(bodies["/steady"], "slow");
    EXPECT_EQ(ended["/stops"], TransferLoop::k_request_stalled);
}

} // namespace
} // namespace twk
