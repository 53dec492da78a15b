#include "fetch/transfer_loop.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>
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

} // namespace
} // namespace twk
