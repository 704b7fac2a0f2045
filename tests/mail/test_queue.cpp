// The send queue: order of service, the bound on waiting tasks, retries with their pauses, no
// second send of a mail the server may have taken, a clean stop, and the start at the first
// request. Real sends go to a real SMTP peer; the pauses are injected.
#include <future>

#include "mail/queue.h"
#include "mail/services.h"
#include "mail_fixture.h"
#include "support/smtp_peer.h"
#include "util/thread.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::mail_tests;
using mail::EmailPriority;
using mail::EmailQueueService;
using mail::EmailTask;
using mail::QueueAttempt;
using namespace std::chrono_literals;

namespace {

using Outcome = std::pair<bool, std::optional<std::string>>;

// The id doubles as subject and as part of the body, so a recorded task or mail can be traced back
// to the call that made it.
EmailTask text_task(const std::string& id, const std::string& to = "reader@example.com",
                    EmailPriority priority = EmailPriority::NORMAL) {
    EmailTask t;
    t.task_id = id;
    t.to_email = to;
    t.subject = id;
    t.text_content = "body of " + id;
    t.priority = priority;
    return t;
}

// Counts the threads of the whole process whose name begins with "email-". The figure is exact
// only while no other queue is running, so tests stop theirs before they rely on it.
int email_threads() {
    int n = 0;
    for (const auto& name : util::running_thread_names()) n += name.rfind("email-", 0) == 0;
    return n;
}

// A sender for order tests: tasks named "block*" wait for a gate; every task is recorded.
struct GatedSender {
    // Guards all the fields below, which the queue's workers and the test thread use at the same
    // time.
    std::mutex m;
    std::condition_variable cv;
    // gates is the number of blocked tasks that may still pass, and each one uses up one. blocked
    // counts arrivals and never falls, so it tells how many have come in, not how many are waiting
    // now.
    int gates = 0, blocked = 0;
    std::vector<std::string> order;

    // A blocked task is recorded when it is let through, not when it arrives. The wait gives up
    // the mutex, so other workers can enter meanwhile and be counted too.
    QueueAttempt operator()(EmailTask& t) {
        std::unique_lock l(m);
        if (t.task_id.rfind("block", 0) == 0) {
            ++blocked;
            cv.notify_all();
            cv.wait(l, [&] { return gates > 0; });
            --gates;
        }
        order.push_back(t.task_id);
        cv.notify_all();
        return {true, "", false};
    }
    // The condition is evaluated with the mutex held, so it may read blocked and order directly
    // but must not lock again. It returns false after 10 s, so a test fails instead of hanging.
    bool wait_for(const std::function<bool()>& done) {
        std::unique_lock l(m);
        return cv.wait_for(l, 10s, done);
    }
    void open(int n) {
        std::lock_guard l(m);
        gates += n;
        // Workers and the test thread wait on the same condition variable. Waking just one could
        // pick the wrong waiter and leave a free gate unused.
        cv.notify_all();
    }
};

// The record of mails is shared by the suite, while each test that sends makes its own peer, as
// the kind of peer differs. Mail counts are therefore taken as differences, and log counts are
// exact because set-up empties that table.
class MailQueue : public MailTest {
  public:
    static void SetUpTestSuite() {
        MailTest::SetUpTestSuite();
        files_ = new SmtpPeerFiles();
    }
    static void TearDownTestSuite() {
        delete files_;
        MailTest::TearDownTestSuite();
    }

  protected:
    // Clears the log, so the tests can expect an exact number of rows, and seeds the templates
    // that enqueue_quick sends with.
    void SetUp() override {
        MailTest::SetUp();
        auto& s = store::session();
        s.begin();
        s.execute("DELETE FROM email_logs");
        s.commit();
        store::end_session();
        ASSERT_TRUE(mail::init_default_email_templates());
    }
    // Switches e-mail on and points it at the given port. A test that never calls this runs
    // without these settings.
    static void configure(int port) {
        settings({{"email_enabled", true},
                  {"smtp_host", "localhost"},
                  {"smtp_port", port},
                  {"smtp_username", "mailer"},
                  {"smtp_password", "Pa55word"},
                  {"sender_email", "robot@example.com"},
                  {"encryption_type", "none"}});
    }
    // A queue whose pauses are recorded, not waited, and whose batch thread stays asleep.
    EmailQueueService::Options recorded_pauses() {
        EmailQueueService::Options o;
        // Runs on a worker thread, hence the lock. It refers to the fixture, so the queue has to
        // be stopped before the test object goes.
        o.sleep = [this](std::chrono::seconds s) {
            std::lock_guard l(pauses_mutex_);
            pauses_.push_back(static_cast<int>(s.count()));
        };
        o.batch_interval = 1h;
        return o;
    }
    // Holds the promise by reference, so the promise must live until the task has ended. A second
    // call would make set_value throw, so it also relies on one report per task.
    static mail::EmailCallback into(std::promise<Outcome>& p) {
        return [&p](bool ok, const std::optional<std::string>& error) { p.set_value({ok, error}); };
    }
    // May be called once per promise, as get_future() throws the second time. After 30 s it gives
    // a failed outcome, so a lost callback does not hang the test.
    static Outcome wait(std::promise<Outcome>& p) {
        auto f = p.get_future();
        if (f.wait_for(30s) != std::future_status::ready) return {false, "timed out"};
        return f.get();
    }
    // Ordered by creation, so that with several attempts the first row belongs to the first one.
    static std::vector<store::Value> logs() { return rows("email_logs", "", {}, "created_at"); }

    static SmtpPeerFiles* files_;
    // Guards pauses_ while workers run. Tests read the list without it, but only after stop().
    std::mutex pauses_mutex_;
    std::vector<int> pauses_;
};

SmtpPeerFiles* MailQueue::files_ = nullptr;

TEST_F(MailQueue, LowerPriorityValueFirstThenArrivalOrder) {
    GatedSender gate;
    EmailQueueService::Options o;
    // Passed by reference: the mutex makes GatedSender impossible to copy, and the test has to see
    // the same object that the workers use.
    o.sender = std::ref(gate);
    o.batch_interval = 1h;
    EmailQueueService q(o);
    q.start();
    // Five tasks hold the five workers, so the next ones wait in the queue.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.enqueue(text_task("block" + std::to_string(i))));
    // Every worker must be held before the next tasks are added, or an idle one would take the
    // first arrival regardless of its priority.
    ASSERT_TRUE(gate.wait_for([&] { return gate.blocked == 5; }));
    // Added in mixed order on purpose. The raw value 1 has to be served among the high ones,
    // behind high-1, which came earlier.
    const std::pair<const char*, EmailPriority> waiting[] = {
        {"low-1", EmailPriority::LOW},
        {"normal-1", EmailPriority::NORMAL},
        {"high-1", EmailPriority::HIGH},
        {"normal-2", EmailPriority::NORMAL},
        {"high-2", static_cast<EmailPriority>(1)},
        {"low-2", EmailPriority::LOW}};
    for (const auto& [id, priority] : waiting)
        ASSERT_TRUE(q.enqueue(text_task(id, "reader@example.com", priority)));
    // Only waiting tasks count as pending; the five in the workers' hands do not.
    EXPECT_EQ(q.get_stats()["pending"], 6);
    // One worker freed serves the waiting tasks one after another.
    gate.open(1);
    // 7 is the one released task plus the six that waited. The other four workers are still held,
    // so a single worker serves the rest and the order is certain.
    ASSERT_TRUE(gate.wait_for([&] { return gate.order.size() == 7; }));
    EXPECT_EQ(
        std::vector<std::string>(gate.order.begin() + 1, gate.order.end()),
        (std::vector<std::string>{"high-1", "high-2", "normal-1", "normal-2", "low-1", "low-2"}));
    // Has to come before stop(), which waits for tasks in hand and would never return while four
    // of them are held.
    gate.open(4);
    q.stop();
    // 5 blocked tasks and 6 waiting ones.
    EXPECT_EQ(q.get_stats()["sent"], 11);
}

TEST_F(MailQueue, AtMostAThousandTasksWait) {
    // Never started, so nothing takes a task out and the queue fills to exactly its limit.
    EmailQueueService q;
    for (std::size_t i = 0; i < EmailQueueService::QUEUE_SIZE; ++i)
        ASSERT_TRUE(q.enqueue(text_task("t" + std::to_string(i))));
    EXPECT_FALSE(q.enqueue(text_task("one-too-many")));
    try {
        // The same full queue answers in two ways: enqueue() returns false, while enqueue_quick()
        // throws. Callers of the latter have to expect the exception.
        q.enqueue_quick("reader@example.com", "R", "notification", json::object());
        ADD_FAILURE() << "a full queue took a task";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "无法将邮件任务加入队列");
    }
    // The two refused tasks appear in no counter: queued stays at 1000 and failed at 0.
    EXPECT_EQ(q.get_stats(), json({{"queued", 1000},
                                   {"sent", 0},
                                   {"failed", 0},
                                   {"retried", 0},
                                   {"pending", 1000},
                                   {"is_running", false}}));
    q.clear_stats();
    EXPECT_EQ(q.get_stats()["queued"], 0);
    // Clearing resets the counters only; the tasks themselves still wait.
    EXPECT_EQ(q.get_stats()["pending"], 1000);
}

TEST_F(MailQueue, SendsTemplatesAndRetriesRefusalsAfterGrowingPauses) {
    // Declared before the queue, so that it is destroyed after it and is there as long as a worker
    // may send.
    SmtpPeer peer("plain", *files_);
    configure(peer.port());
    EmailQueueService q(recorded_pauses());
    q.start();

    std::promise<Outcome> sent;
    const std::size_t before = files_->mails().size();
    q.enqueue_quick("reader@example.com", "Ann", "notification",
                    {{"notification_title", "Plan <v2>"}, {"notification_content", "Ready"}},
                    EmailPriority::HIGH, into(sent));
    Outcome ok = wait(sent);
    EXPECT_TRUE(ok.first) << ok.second.value_or("");
    ASSERT_EQ(files_->mails().size(), before + 1);
    // The title goes into the subject unescaped, since a subject is not HTML.
    EXPECT_EQ(files_->mails().back()["subject"], "Plan <v2>");
    ASSERT_EQ(logs().size(), 1u);
    EXPECT_EQ(logs()[0]["status"], "SENT");
    EXPECT_EQ(logs()[0]["template_key"], "notification");

    // Every attempt is refused: three retries after 2, 4 and 8 s, each with its own log row.
    q.clear_stats();
    std::promise<Outcome> refused;
    // The callback reports the final outcome only: had a refused first attempt called it, the wait
    // would end before the pauses were recorded.
    q.enqueue_quick("refuse@example.com", "", "notification", {{"notification_title", "T"}},
                    EmailPriority::LOW, into(refused));
    Outcome failed = wait(refused);
    EXPECT_FALSE(failed.first);
    EXPECT_EQ(failed.second.value_or("").rfind(zh("smtp_recipient_refused", {""}), 0), 0u)
        << failed.second.value_or("");
    // Stopping first ends the workers, so the pauses, the counters and the log rows no longer
    // change while they are read.
    q.stop();
    // The pause doubles with each retry. The fourth refusal ends the task, so no pause of 16
    // follows.
    EXPECT_EQ(pauses_, (std::vector<int>{2, 4, 8}));
    json stats = q.get_stats();
    // Every return to the queue counts as queued: 1 first entry and 3 retries make 4. The task as
    // a whole still fails only once.
    EXPECT_EQ(stats["queued"], 4);
    EXPECT_EQ(stats["retried"], 3);
    EXPECT_EQ(stats["failed"], 1);
    EXPECT_EQ(stats["sent"], 0);
    auto rows = logs();
    // One row for the sent mail and four for the refused attempts. The loop starts at 1 to skip
    // the sent one.
    ASSERT_EQ(rows.size(), 5u);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]["status"], "FAILED");
        EXPECT_EQ(rows[i]["error_message"], *failed.second);
    }
}

TEST_F(MailQueue, FailureAfterTheWholeMailWentOutIsNotSentAgain) {
    SmtpPeer peer("dropdata", *files_);
    configure(peer.port());
    // Counts the peer's records that carry a "dropped" entry. They stay in the shared files, so
    // the test compares with the count from before.
    auto dropped = [] {
        int n = 0;
        for (const auto& m : files_->mails()) n += m.contains("dropped");
        return n;
    };
    const int before = dropped();
    EmailQueueService q(recorded_pauses());
    q.start();
    std::promise<Outcome> done;
    EmailTask t = text_task("lost-reply");
    t.callback = into(done);
    ASSERT_TRUE(q.enqueue(std::move(t)));
    EXPECT_FALSE(wait(done).first);
    q.stop();
    // One more and not two: the peer had the whole mail, so a second attempt could have reached
    // the reader twice.
    EXPECT_EQ(dropped(), before + 1);
    EXPECT_TRUE(pauses_.empty());
    json stats = q.get_stats();
    EXPECT_EQ(stats["retried"], 0);
    EXPECT_EQ(stats["failed"], 1);
    // One attempt, one row. It is logged as failed, although the server may have taken the mail.
    ASSERT_EQ(logs().size(), 1u);
    EXPECT_EQ(logs()[0]["status"], "FAILED");
}

TEST_F(MailQueue, StopFinishesTasksInHandAndDropsWaitingOnes) {
    GatedSender gate;
    EmailQueueService::Options o;
    o.sender = std::ref(gate);
    o.batch_interval = 1h;
    EmailQueueService q(o);
    q.start();
    EXPECT_TRUE(q.get_stats()["is_running"]);
    // Seven tasks for five workers: five are in hand and two wait, and these two are what stop()
    // has to drop.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(q.enqueue(text_task("block" + std::to_string(i))));
    ASSERT_TRUE(gate.wait_for([&] { return gate.blocked == 5; }));
    // stop() waits for the tasks in hand, and these wait for gates that this thread opens, so it
    // needs a thread of its own.
    std::thread stopper([&] { q.stop(); });
    // The gates open only once the queue has stopped taking tasks: opened before, they would let
    // the workers go on to the waiting ones.
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         q.get_stats()["is_running"] == true && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    // The loop above also ends at its deadline, so the state is checked again before the gates
    // open.
    EXPECT_EQ(q.get_stats()["is_running"], false);
    // Exactly one gate for each task in hand. If a worker still took a waiting task, it would find
    // no gate left.
    gate.open(5);
    stopper.join();
    json stats = q.get_stats();
    // 5 were finished and the 2 waiting ones are gone, neither sent nor left in the queue.
    EXPECT_EQ(stats["sent"], 5);
    EXPECT_EQ(stats["pending"], 0);
    EXPECT_EQ(stats["is_running"], false);
    EXPECT_EQ(email_threads(), 0);
    // A stopped queue starts again.
    q.start();
    std::promise<Outcome> done;
    // The id lacks the "block" prefix, so the sender lets it through without a gate.
    EmailTask t = text_task("after-restart");
    t.callback = into(done);
    gate.open(1);
    ASSERT_TRUE(q.enqueue(std::move(t)));
    EXPECT_TRUE(wait(done).first);
    q.stop();
}

TEST_F(MailQueue, FirstRequestStartsTheProcessQueueOnlyWhenEmailIsOn) {
    // An earlier server of this test process may have started it.
    mail::shutdown_email_queue();
    // Set-up does not switch e-mail on, so this request must leave the queue stopped.
    in_session([] { mail::init_email_queue(nullptr); });
    EXPECT_EQ(mail::email_queue().get_stats()["is_running"], false);
    // No mail is sent in this test, so the port need not lead to a server; what matters is that
    // e-mail is now on.
    configure(1);
    in_session([] { mail::init_email_queue(nullptr); });
    EXPECT_EQ(mail::email_queue().get_stats()["is_running"], true);
    // The workers and two further threads, one of them the batch thread. A new helper thread named
    // "email-" would change this number.
    EXPECT_EQ(email_threads(), EmailQueueService::MAX_WORKERS + 2);
    // A later request finds the queue running and must not start a second set of threads.
    in_session([] { mail::init_email_queue(nullptr); });
    EXPECT_EQ(email_threads(), EmailQueueService::MAX_WORKERS + 2);
    // The process queue outlives the test, so it is stopped here; otherwise its threads would be
    // counted by other tests.
    mail::shutdown_email_queue();
    EXPECT_EQ(mail::email_queue().get_stats()["is_running"], false);
    EXPECT_EQ(email_threads(), 0);
}

}  // namespace
