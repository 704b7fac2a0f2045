// Tokens signed and verified from many threads at once: every verification answers as it would
// alone (valid, revoked, or a bad signature), and the process survives it.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "access/tokens.h"
#include "accounts/auth_service.h"
#include "accounts_fixture.h"
#include "store/database.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::accounts_tests;

namespace {

class TokenThreadsTest : public AccountsTest {};

TEST_F(TokenThreadsTest, ThirtyTwoThreadsSignAndVerifyAtOnce) {
    // The test never registers this id: signing and verifying work from the token and its
    // revocation markers, not from an account.
    const std::string user = "3f1c9a52-7d4e-4b8a-9c21-5e6f7a8b9c0d";
    const std::string revoked = access::create_token(user, "access", 3600);
    const std::string revoked_jti = access::verify_token(revoked, "access").token->jti;
    ASSERT_TRUE(accounts::AuthService::revoke_token(revoked_jti, user, "access", std::nullopt));
    store::end_session();

    // 4800 rounds in all, each with one signing and three verifications.
    constexpr int kThreads = 32, kRounds = 150;
    std::atomic<int> wrong{0};
    // Holds the early threads back until the last one exists, so that they all start at once
    // instead of one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                const std::string token = access::create_token(user, "access", 3600);
                auto good = access::verify_token(token, "access");
                // The subject is read only after ok(), because a failed result may carry no token.
                if (!good.ok() || good.token->subject != user) ++wrong;
                if (access::verify_token(revoked, "access").failure !=
                    access::TokenFailure::Revoked)
                    ++wrong;
                std::string forged = token;
                // Changes the first character of the signature, the part after the last dot. All
                // its bits belong to the signature, whereas the last character can carry unused
                // ones and might decode to the same bytes.
                char& c = forged[forged.rfind('.') + 1];
                c = c == 'A' ? 'B' : 'A';
                if (access::verify_token(forged, "access").failure !=
                    access::TokenFailure::Signature)
                    ++wrong;
            }
            // The session belongs to the thread that used it, so each thread ends its own.
            store::end_session();
        });
    }
    go = true;
    // The threads use locals of this test by reference, so all must finish before it returns and
    // before the count is read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The same through the server: keep-alive clients reading the signed-in user at once.
TEST_F(TokenThreadsTest, ThirtyTwoKeepAliveClientsReadTheirProfile) {
    const std::string ip = fresh_ip();
    const std::string email = fresh_email("threads");
    register_user(email, "Passw0rdA", ip);
    const std::string token = login(email, "Passw0rdA", ip)["data"]["tokens"]["access_token"];

    // 1280 requests in all, from one address and with one token.
    constexpr int kClients = 32, kRequests = 40;
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            // One session per thread, so no connection is shared and each carries its 40 requests
            // in turn.
            Poco::Net::HTTPClientSession session("127.0.0.1",
                                                 static_cast<Poco::UInt16>(server_->port()));
            session.setKeepAlive(true);
            for (int i = 0; i < kRequests; ++i) {
                Poco::Net::HTTPRequest req("GET", "/api/auth/me", Poco::Net::HTTPMessage::HTTP_1_1);
                req.setKeepAlive(true);
                req.set("Authorization", "Bearer " + token);
                req.set("X-Forwarded-For", ip);
                session.sendRequest(req);
                Poco::Net::HTTPResponse resp;
                std::istream& in = session.receiveResponse(resp);
                // The body must be read to its end before the next request, or its remains would
                // be in the way of the next response on this connection.
                in.ignore(std::numeric_limits<std::streamsize>::max());
                if (resp.getStatus() != 200) ++failed;
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(failed.load(), 0);
}

}  // namespace
