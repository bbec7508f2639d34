/* Tests of the message-bus ingest: duplicate suppression and its pruning, the client data message
 * for every value kind, and the hook's handling of payloads (terminator, empty payloads, backlog
 * bound) through to real websocket sessions subscribed with pask_subscribe_client. */
#include "ingest.h"
#include "data_message.h"
#include "dedup.h"

#include "client.h"
#include "vorn_stats.h"
#include "stream_hash.h"

#include "hist/hist.h"
#include "zint/eventer.h"
#include "zint/zint_conf.h"
#include "zint/zint_json.h"
#include "zint/zint_log.h"
#include "zint/zint_memory.h"
#include "zint/zint_startup.h"

#include "support/ws_sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace {

const char *const kCheck = "0b7c4e1a-5d2f-4c3b-9a8e-7f6d5c4b3a21";
const char *const kOther = "1c8d5f2b-6e3a-4d4c-8b9f-8a7e6d5c4b32";

stats_handle_t *counter(const char *ns, const char *name) {
  return stats_register(stats_register_ns(stats_rec, nullptr, ns), name, STATS_TYPE_COUNTER);
}
uint64_t value_of(const char *ns, const char *name) { return stats_get_u64(counter(ns, name)); }

stats_handle_t *gauge() {
  static stats_handle_t *g = [] {
    zint_conf_load_string("<vorn-c><pools handle_pask_messages_in_jobq=\"true\"/>"
                          "<network><in><mq><host>nats://ingest:s3cret@127.0.0.1:4222,nats://10.1.2.3:4222</host>"
                          "</mq></in></network></vorn-c>");
    /* Hooks may only be registered once the message-bus module counts as loaded; here it is
     * loaded without a connection, and the tests call the hook themselves. */
    zint_dso_reset();
    zint_dso_register("pask", nullptr, [] { return 0; });
    zint_dso_init();
    stats_init();
    stream_hash_init();
    client_init();
    eventer_jobq_create(PROCESS_PASK_MESSAGE_JOBQ, 4, 0, 0);
    eventer_jobq_create(PRUNE_DEDUPE_HASHES_JOBQ, 1, 0, 0);
    pask_init();
    return stats_register(stats_register_ns(stats_rec, nullptr, "test"), "watches", STATS_TYPE_UINT64);
  }();
  return g;
}

/* Timestamps unique to each use, so that tests never share a dedupe bucket by accident. */
uint64_t fresh_second() {
  static std::atomic<uint64_t> next{1733540000};
  return next++;
}

std::string m_line(const std::string &check, uint64_t sec, const std::string &metric, char type,
                   const std::string &value, const std::string &frac = "") {
  return "M\tbroker-01\t" + std::to_string(sec) + frac + "\t" + check + "\t" + metric + "\t" + type + "\t" + value;
}

std::string h_line(const std::string &check, uint64_t sec, const std::string &metric, const std::string &b64) {
  return "H\tbroker-01\t" + std::to_string(sec) + "\t" + check + "\t" + metric + "\t" + b64;
}

/* The client data message of a line, as text; "" when the line does not decode or no JSON is made. */
std::string json_of(const std::string &line) {
  harl_metric_message_t *m = (harl_metric_message_t *) calloc(1, sizeof(harl_metric_message_t));
  m->original_message = line.c_str();
  m->original_message_len = line.size();
  m->type = (harl_message_type) line[0];
  std::string out;
  if (harl_message_decoder_parse_line(m, -1) == 1) {
    zint_json_object *o = message_to_json(m);
    if (o) out = zint_json_object_to_json_string(o);
    zint_json_object_put(o);
  }
  harl_metric_message_free(m);
  return out;
}

std::string b64_of(const std::vector<std::tuple<int8_t, int8_t, uint64_t>> &buckets) {
  histogram_t *h = hist_alloc();
  for (auto [val, exp, cnt] : buckets) EXPECT_EQ(hist_insert_raw(h, val, exp, cnt), 0);
  char *t = hist_serialize_b64(h, nullptr);
  std::string s(t);
  free(t);
  hist_free(h);
  return s;
}

/* Hands a payload to the hook the way the bus module does: a private buffer with a NUL after it. */
void deliver(const std::string &payload) {
  std::vector<char> buf(payload.begin(), payload.end());
  buf.push_back('\0');
  handle_pask_message(nullptr, nullptr, 1, nullptr, buf.data(), payload.size());
}

/* The error stream's lines while it lives, in a file of its own. */
struct error_log {
  std::string path;
  error_log() {
    char name[] = "/tmp/vorn-pask-test-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path = name;
    EXPECT_EQ(zint_log_stream_set_output(zint_error, path.c_str(), 0), 0);
  }
  ~error_log() {
    zint_log_stream_set_output(zint_error, "stderr", -1);
    unlink(path.c_str());
  }
  size_t count(const std::string &what) {
    zint_log_flush();
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

/* A bundle of the given lines with a count field of its own ("" keeps the true count). */
std::string bundle_of(const std::vector<std::string> &lines, uint64_t sec, const std::string &count = "") {
  std::string text;
  for (const std::string &l : lines) text += (text.empty() ? "" : "\n") + l;
  size_t len = 0;
  char *b = harl_bundle_build("broker-01", std::to_string(sec).c_str(), text.data(), text.size(), (int) lines.size(), &len);
  EXPECT_NE(b, nullptr);
  std::string out = b ? std::string(b, len - 1) : std::string();
  free(b);
  if (!count.empty()) { /* B, source, time, count, data */
    size_t at = 0;
    for (int i = 0; i < 3; i++) at = out.find('\t', at) + 1;
    out.replace(at, out.find('\t', at) - at, count);
  }
  return out;
}

eventer_jobq_t *payload_queue() { return eventer_jobq_retrieve(PROCESS_PASK_MESSAGE_JOBQ); }

void drain_queue() {
  ASSERT_TRUE(test_ws::wait_until([] { return eventer_jobq_backlog(payload_queue()) == 0; }));
}

class Pask : public ::testing::Test {
 protected:
  void SetUp() override {
    gauge();
    ASSERT_GT(test_ws::port(), 0);
  }
  void TearDown() override {
    drain_queue();
    zint_memory_barrier();
    EXPECT_EQ(stream_hash_size(), 0);
    EXPECT_EQ(stats_get_u64(gauge()), 0u);
  }
  vorn_client_t *record(test_ws::client &c, std::vector<const char *> names = {}) {
    return vorn_client_new(c.ctx, names.empty() ? nullptr : names.data(), names.size(), gauge());
  }
  void unwatch(test_ws::client &c, const char *uuid) {
    vorn_client_t *thin = vorn_client_new_thin(c.ctx);
    pask_unsubscribe_client(thin, uuid);
    vorn_client_free(thin);
  }
};

// what this proves: byte-identical payloads with one timestamp are dropped after the first; any other difference lets them through
TEST_F(Pask, DedupeDropsOnlyIdenticalBytesOfOneTimestamp) {
  uint64_t s = fresh_second();
  std::string a = m_line(kCheck, s, "cpu", 'i', "1");
  EXPECT_FALSE(is_duplicate(a.c_str(), a.size()));
  EXPECT_TRUE(is_duplicate(a.c_str(), a.size()));
  std::string other_value = m_line(kCheck, s, "cpu", 'i', "2");
  EXPECT_FALSE(is_duplicate(other_value.c_str(), other_value.size()));
  std::string other_time = m_line(kCheck, fresh_second(), "cpu", 'i', "1");
  EXPECT_FALSE(is_duplicate(other_time.c_str(), other_time.size()));

  /* Fractions of one second share the whole second's bucket, yet differ as bytes. */
  int before = pask_dedupe_bucket_count();
  uint64_t f = fresh_second();
  std::string q = m_line(kCheck, f, "cpu", 'i', "1", ".25"), h = m_line(kCheck, f, "cpu", 'i', "1", ".5");
  EXPECT_FALSE(is_duplicate(q.c_str(), q.size()));
  EXPECT_FALSE(is_duplicate(h.c_str(), h.size()));
  EXPECT_TRUE(is_duplicate(h.c_str(), h.size()));
  EXPECT_EQ(pask_dedupe_bucket_count(), before + 1);
  EXPECT_EQ(get_message_time(q.c_str(), (int) q.size()), f);
}

// what this proves: payloads without a usable timestamp are never suppressed and never remembered
TEST_F(Pask, DedupeIgnoresPayloadsWithoutTimestamp) {
  int before = pask_dedupe_bucket_count();
  for (std::string p : {std::string("M\tbroker01"), std::string("M\tbroker-01-without-more-tabs"),
                        std::string("M\tbroker-01\tsoon\tx"), std::string("M\tbroker-01\t0\tx"), std::string()}) {
    EXPECT_FALSE(is_duplicate(p.c_str(), p.size())) << p;
    EXPECT_FALSE(is_duplicate(p.c_str(), p.size())) << p;
    EXPECT_EQ(get_message_time(p.c_str(), (int) p.size()), 0u) << p;
  }
  EXPECT_EQ(pask_dedupe_bucket_count(), before);
}

// what this proves: the timestamp after the second TAB reads exactly as strtoll reads it, for plain digits of every length up to overflow and for signs, spaces and junk
TEST_F(Pask, MessageTimeReadsLikeStrtoll) {
  std::vector<std::string> times = {"1733540000", "1733540000.5", "7", "0", "00012", "123456789012345678",
                                    "1234567890123456789", "9223372036854775807", "9223372036854775808",
                                    "99999999999999999999999", "+42", "-42", " 42", "\t42", "x42", "", "4x2"};
  for (const std::string &t : times) {
    std::string p = "M\tbroker-01\t" + t + "\t" + kCheck + "\tcpu\ti\t1";
    EXPECT_EQ(get_message_time(p.c_str(), (int) p.size()), (uint64_t) strtoll(t.c_str(), nullptr, 10)) << t;
  }
}

// what this proves: of 20 threads testing the same new payload at once, exactly one sees it as new, round after round
TEST_F(Pask, DedupeTwentyThreadsOneWinner) {
  for (int round = 0; round < 25; round++) {
    std::string p = m_line(kCheck, fresh_second(), "race", 'i', std::to_string(round));
    std::atomic<int> ready{0}, firsts{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 20; i++)
      ts.emplace_back([&] {
        ready++;
        while (ready.load() < 20) std::this_thread::yield();
        if (!is_duplicate(p.c_str(), p.size())) firsts++;
      });
    for (auto &t : ts) t.join();
    EXPECT_EQ(firsts.load(), 1) << "round " << round;
  }
}

// what this proves: a bucket survives a prune 10 s after its last lookup, goes at 11 s, and its payloads pass again afterwards
TEST_F(Pask, PruneRemovesOnlyBucketsIdleLongerThanTenSeconds) {
  uint64_t s = fresh_second();
  std::string p = m_line(kCheck, s, "cpu", 'i', "1");
  ASSERT_FALSE(is_duplicate(p.c_str(), p.size()));
  int64_t touched = pask_dedupe_last_touched(s);
  ASSERT_GE(touched, 0);
  auto prune = [](uint64_t now) {
    int r;
    while ((r = pask_prune_dedupe_at(now)) < 0) std::this_thread::yield(); /* the timer's prune is running */
    return r;
  };
  prune((uint64_t) touched - 1); /* a clock behind the bucket never removes it */
  prune((uint64_t) touched);
  prune((uint64_t) touched + 10);
  EXPECT_EQ(pask_dedupe_last_touched(s), touched);
  EXPECT_TRUE(is_duplicate(p.c_str(), p.size()));
  touched = pask_dedupe_last_touched(s);
  EXPECT_GE(prune((uint64_t) touched + 11), 1);
  EXPECT_EQ(pask_dedupe_last_touched(s), -1);
  EXPECT_FALSE(is_duplicate(p.c_str(), p.size()));
  EXPECT_TRUE(is_duplicate(p.c_str(), p.size()));
}

// what this proves: lookups and stores racing with prunes of the same buckets neither crash nor leak (sanitizers watch)
TEST_F(Pask, PruneRacesWithLookups) {
  uint64_t base = fresh_second();
  for (int i = 0; i < 30; i++) fresh_second();
  std::atomic<bool> stop{false};
  std::thread pruner([&] {
    while (!stop) pask_prune_dedupe_at(UINT32_MAX + 100ull); /* every bucket is old to this clock */
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 3000; i++) {
        std::string p = m_line(kCheck, base + (uint64_t) (i % 30), "m", 'i', std::to_string(t * 100000 + i));
        is_duplicate(p.c_str(), p.size());
      }
    });
  for (auto &t : ts) t.join();
  stop = true;
  pruner.join();
  while (pask_prune_dedupe_at(UINT32_MAX + 100ull) < 0) std::this_thread::yield();
  for (int i = 0; i < 30; i++) EXPECT_EQ(pask_dedupe_last_touched(base + (uint64_t) i), -1);
}

// what this proves: every value type renders as the client data message says, members in order, uint64 max and fractions exact
TEST_F(Pask, ClientDataMessageForEveryValueType) {
  const std::string head = std::string("{\"check\":{\"id\":\"") + kCheck + "\",\"metric_name\":";
  auto msg = [&](const std::string &name, const std::string &time, const std::string &value) {
    return head + "\"" + name + "\",\"time\":" + time + ",\"type\":\"M\",\"value\":" + value + "}}";
  };
  EXPECT_EQ(json_of(m_line(kCheck, 1733540000, "cpu", 'i', "42")), msg("cpu", "1733540000.0", "42"));
  EXPECT_EQ(json_of(m_line(kCheck, 1733540000, "cpu", '0', "-7")), msg("cpu", "1733540000.0", "-7"));
  EXPECT_EQ(json_of(m_line(kCheck, 1733540000, "cpu", 'I', "4294967295")), msg("cpu", "1733540000.0", "4294967295"));
  EXPECT_EQ(json_of(m_line(kCheck, 1733540000, "cpu", 'l', "-9223372036854775808")),
            msg("cpu", "1733540000.0", "-9223372036854775808"));
  EXPECT_EQ(json_of(m_line(kCheck, 1733540000, "cpu", 'L', "18446744073709551615")),
            msg("cpu", "1733540000.0", "18446744073709551615"));
  EXPECT_EQ(json_of(m_line(kCheck, 1733540000, "cpu", 'n', "1.5")), msg("cpu", "1733540000.0", "1.5"));
  EXPECT_EQ(json_of(m_line(kCheck, 1733540000, "cpu", 's', "up \"and\" running")),
            msg("cpu", "1733540000.0", "\"up \\\"and\\\" running\""));
  for (char t : {'i', 'L', 'n', 's'})
    EXPECT_EQ(json_of(m_line(kCheck, 1733540000, "cpu", t, "[[null]]")), msg("cpu", "1733540000.0", "null")) << t;
  EXPECT_EQ(json_of(m_line(kCheck, 1733540000, "cpu", 'i', "1", ".001")), msg("cpu", "1733540000.001", "1"));
  EXPECT_EQ(json_of(m_line(kCheck, 1733540000, "cpu", 'i', "1", ".25")), msg("cpu", "1733540000.25", "1"));
  /* Tags stay part of the name; an upper-case check in the line is written in lower case. */
  std::string upper = kCheck;
  for (char &c : upper) c = (char) toupper((unsigned char) c);
  EXPECT_EQ(json_of(m_line(upper, 1733540000, "cpu|ST[host:a,dc:x]", 'i', "3")),
            msg("cpu|ST[host:a,dc:x]", "1733540000.0", "3"));
}

// what this proves: histograms map bucket names to counts in bucket order, and same-name buckets add up
TEST_F(Pask, ClientDataMessageForHistograms) {
  const std::string head = std::string("{\"check\":{\"id\":\"") + kCheck +
                           "\",\"metric_name\":\"lat\",\"time\":1733540000.0,\"type\":\"H1\",\"histogram\":";
  EXPECT_EQ(json_of(h_line(kCheck, 1733540000, "lat", b64_of({{50, -1, 3}, {10, 1, 1}}))),
            head + "{\"0.500000\":3,\"10.000000\":1}}}");
  EXPECT_EQ(json_of(h_line(kCheck, 1733540000, "lat", b64_of({}))), head + "{}}}");
  EXPECT_EQ(json_of(h_line(kCheck, 1733540000, "lat", b64_of({{10, 0, UINT64_MAX}}))),
            head + "{\"1.000000\":18446744073709551615}}}");
  /* 0, 1e-7 and 2e-7 all print as 0.000000; -1e-7 as -0.000000. */
  EXPECT_EQ(json_of(h_line(kCheck, 1733540000, "lat", b64_of({{-10, -7, 4}, {0, 0, 1}, {10, -7, 2}, {20, -7, 5}, {10, 0, 9}}))),
            head + "{\"-0.000000\":4,\"0.000000\":8,\"1.000000\":9}}}");
  EXPECT_EQ(json_of(h_line(kCheck, 1733540000, "lat", b64_of({{10, -7, UINT64_MAX}, {20, -7, 5}}))),
            head + "{\"0.000000\":18446744073709551615}}}");
}

// what this proves: a watched check gets its lines as frames through the hook and queue; a trailing newline is dropped and a payload without one keeps its last character
TEST_F(Pask, HookDeliversLinesWithOrWithoutNewline) {
  test_ws::client c;
  pask_subscribe_client(record(c), kCheck);
  EXPECT_EQ(stream_hash_size(), 1);
  uint64_t fh = value_of("mq", "firehose");
  uint64_t s = fresh_second();
  deliver(m_line(kCheck, s, "cpu", 'i', "42") + "\n");
  std::string expect = std::string("{\"check\":{\"id\":\"") + kCheck + "\",\"metric_name\":\"cpu\",\"time\":" +
                       std::to_string(s) + ".0,\"type\":\"M\",\"value\":42}}";
  EXPECT_EQ(c.read(), expect);
  deliver(m_line(kCheck, s, "cpu", 'i', "43"));
  EXPECT_EQ(c.read(), expect.substr(0, expect.size() - 4) + "43}}");
  EXPECT_EQ(value_of("mq", "firehose"), fh + 2);
  unwatch(c, kCheck);
}

// what this proves: empty deliveries are not counted, a lone newline and foreign kinds are ignored; each payload or line that cannot become a frame sends nothing, adds one to "mq"/"bad_lines" and logs one line with its reason; only a watched histogram that does not decode is also an error ("errors"/"pask")
TEST_F(Pask, BadLinesCountedOnceWithTheirReason) {
  test_ws::client c;
  pask_subscribe_client(record(c), kCheck);
  uint64_t fh = value_of("mq", "firehose");
  handle_pask_message(nullptr, nullptr, 1, nullptr, nullptr, 5);
  char empty[1] = {0};
  handle_pask_message(nullptr, nullptr, 1, nullptr, empty, 0);
  EXPECT_EQ(value_of("mq", "firehose"), fh);

  uint64_t s = fresh_second();
  const std::string t = std::to_string(s), id = kCheck;
  const char *const value = "value malformed or out of range for its type";
  struct {
    std::string payload;
    const char *why; /* null: not a bad line */
    int errors;      /* added to "errors"/"pask" */
  } rows[] = {
      {"\n", nullptr, 0},
      {"X\tbroker-01\t" + t + "\t" + id + "\tcpu\ti\t1\n", nullptr, 0},
      {m_line(id, s, "cpu", 'i', "not-a-number"), value, 0},
      {m_line(id, s, "cpu", 'i', "99999999999"), value, 0}, /* beyond int32 */
      {m_line(id, s, "cpu", 'L', "18446744073709551616"), value, 0},
      {m_line(id, s, "cpu", 'n', "inf"), value, 0},
      {m_line(id, s, "cpu", 'q', "1"), "unknown value type", 0},
      {m_line(id.substr(0, 35), s, "cpu", 'i', "1"), "bad check id", 0},
      {"M\tbroker-01\t17335x0000\t" + id + "\tcpu\ti\t1", "bad time", 0},
      {"M\tbrk-1\t" + t + "\t" + id + "\tcpu\ti\t1", "source shorter than 8 bytes", 0},
      {m_line(id, s, "cpu", 'i', "1") + std::string(1, '\0') + "2", "line over 16 MiB or holding a NUL byte", 0},
      {bundle_of({m_line(id, s, "a", 'i', "1"), m_line(id, s, "b", 'i', "2")}, s, "3"),
       "bundle: count differs from the lines found", 0},
      {bundle_of({m_line(id, s, "a", 'i', "1")}, s, "100001"), "bundle: count malformed or out of range", 0},
      {"B\tbroker-01\t" + t + "\t1\tnot*base64", "bundle: bad base64", 0},
      {"B\tbroker-01\t" + t + "\t1\tAAAA", "bundle: broken or truncated zlib data", 0},
      {bundle_of({std::string(HARL_BUNDLE_MAX_TEXT + 1, 'a')}, s), "bundle: inflated text over 16 MiB", 0},
      {bundle_of({}, s), nullptr, 0},
      /* a good bundle with one bad line: its good line is delivered */
      {bundle_of({m_line(id, s, "bundled", 'i', "1"), "M\tbroker-01\t-1\t" + id + "\tcpu\ti\t1"}, s), "bad time", 0},
      {h_line(id, s, "lat", "not*base64"), "histogram does not decode", 1},
      {h_line(id, s, "lat", "AAEK"), "histogram does not decode", 1}, /* one bucket announced, none there */
  };
  uint64_t bad = value_of("mq", "bad_lines"), errs = value_of("errors", "pask"), total = value_of("errors", "total");
  uint64_t want_bad = 0, want_errs = 0;
  std::map<std::string, size_t> want_log;
  {
    error_log log;
    /* In place, so that every count is final when the hook returns. */
    pask_set_use_jobq(false);
    for (const auto &r : rows) {
      deliver(r.payload);
      want_bad += r.why != nullptr;
      want_errs += (uint64_t) r.errors;
      if (r.why) want_log["(" + std::string(r.why) + ")"]++;
    }
    deliver(m_line(id, s, "sentinel", 'i', "1") + "\n");
    pask_set_use_jobq(true);
    for (const auto &[why, n] : want_log) EXPECT_EQ(log.count(why), n) << why;
  }
  EXPECT_EQ(value_of("mq", "firehose"), fh + std::size(rows) + 1);
  EXPECT_EQ(value_of("mq", "bad_lines"), bad + want_bad);
  EXPECT_EQ(value_of("errors", "pask"), errs + want_errs);
  EXPECT_EQ(value_of("errors", "total"), total + want_errs);
  EXPECT_NE(c.read().find("\"bundled\""), std::string::npos);
  EXPECT_NE(c.read().find("\"sentinel\""), std::string::npos);
  unwatch(c, kCheck);
}

// what this proves: with the queue stuck, payloads beyond the byte bound are dropped and counted in "mq"/"dropped"; the rest are processed once the queue moves
TEST_F(Pask, BacklogBoundDropsAndCounts) {
  test_ws::client c;
  pask_subscribe_client(record(c), kCheck);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  auto blocker = [](eventer_t, int mask, void *closure, struct timeval *) -> int {
    if (mask != EVENTER_ASYNCH_WORK) return 0;
    auto *fn = static_cast<std::function<void()> *>(closure);
    (*fn)();
    return 0;
  };
  std::function<void()> wait = [&] {
    blocked++;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return release; });
  };
  /* Every worker must block: with the payload queue's wake batch, four jobs would wake one. */
  eventer_jobq_set_wake_batch(payload_queue(), 1);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(eventer_add_asynch(payload_queue(), eventer_alloc_asynch(blocker, &wait)));
  ASSERT_TRUE(test_ws::wait_until([&] { return blocked.load() == 4; }));
  eventer_jobq_set_wake_batch(payload_queue(), PASK_JOBQ_WAKE_BATCH);

  uint64_t s = fresh_second();
  std::vector<std::string> lines;
  for (int i = 0; i < 10; i++) lines.push_back(m_line(kCheck, s, "cpu", 'i', std::to_string(100 + i)) + "\n");
  size_t cost = (lines[0].size() - 1) + 1 + sizeof(payload_data_t) + 256;
  pask_set_backlog_limit(3 * cost);
  uint64_t dropped = value_of("mq", "dropped");
  for (auto &l : lines) deliver(l);
  EXPECT_EQ(value_of("mq", "dropped"), dropped + 7);
  EXPECT_EQ(pask_backlog_bytes(), 3 * cost);
  pask_set_backlog_limit(PASK_DEFAULT_BACKLOG_BYTES);
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  std::set<std::string> got;
  for (int i = 0; i < 3; i++) {
    std::string f = c.read();
    got.insert(f.substr(f.rfind(':') + 1));
  }
  EXPECT_EQ(got, (std::set<std::string>{"100}}", "101}}", "102}}"}));
  drain_queue();
  EXPECT_EQ(pask_backlog_bytes(), 0u);
  unwatch(c, kCheck);
}

// what this proves: payloads delivered from several threads while the workers take their batches each reach the watcher exactly once, and the backlog returns to zero
TEST_F(Pask, BatchedPayloadsFromSeveralThreadsArriveOnce) {
  test_ws::client c;
  pask_subscribe_client(record(c), kCheck);
  uint64_t fh = value_of("mq", "firehose");
  constexpr int kThreads = 3, kEach = 3000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; t++)
    producers.emplace_back([t] {
      uint64_t s = fresh_second();
      for (int i = 0; i < kEach; i++) {
        deliver(m_line(kCheck, s, "m", 'i', std::to_string(t * kEach + i)) + "\n");
        if (i % 7 == 0) std::this_thread::yield(); /* let workers take batches part-filled */
      }
    });
  std::multiset<int> got;
  std::string f;
  while (got.size() < (size_t) kThreads * kEach && !(f = c.read()).empty()) {
    size_t at = f.rfind("\"value\":");
    if (at != std::string::npos) got.insert(std::stoi(f.substr(at + 8)));
  }
  for (auto &p : producers) p.join();
  std::set<int> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size()) << "a payload was processed twice";
  EXPECT_EQ(got.size(), (size_t) kThreads * kEach);
  EXPECT_EQ(*got.begin(), 0);
  EXPECT_EQ(*got.rbegin(), kThreads * kEach - 1);
  EXPECT_EQ(value_of("mq", "firehose"), fh + kThreads * kEach);
  drain_queue();
  EXPECT_EQ(pask_backlog_bytes(), 0u);
  unwatch(c, kCheck);
}

// what this proves: with the queue switched off the delivering thread processes the payload before the hook returns
TEST_F(Pask, HookProcessesInPlaceWithoutQueue) {
  test_ws::client c;
  pask_subscribe_client(record(c), kCheck);
  pask_set_use_jobq(false);
  std::string payload = m_line(kCheck, fresh_second(), "inplace", 'n', "2.5") + "\n";
  std::vector<char> buf(payload.begin(), payload.end());
  buf.push_back('\0');
  handle_pask_message(nullptr, nullptr, 1, nullptr, buf.data(), payload.size());
  pask_set_use_jobq(true);
  EXPECT_EQ(buf[payload.size() - 1], '\0'); /* the terminator was cut in the bus buffer itself */
  EXPECT_EQ(eventer_jobq_backlog(payload_queue()), 0u);
  EXPECT_NE(c.read().find("\"inplace\",\"time\""), std::string::npos);
  unwatch(c, kCheck);
}

// what this proves: a bundle dispatches its M and H lines in order, skips other kinds, and is suppressed as a whole when repeated
TEST_F(Pask, BundleLinesInOrderAndDuplicateBundleDropped) {
  test_ws::client c;
  pask_subscribe_client(record(c), kCheck);
  uint64_t s = fresh_second();
  std::string text = m_line(kCheck, s, "a", 'i', "1") + "\n" + h_line(kCheck, s, "b", b64_of({{10, 0, 2}})) + "\n" +
                     "X\tbroker-01\t" + std::to_string(s) + "\tjunk\n" + m_line(kOther, s, "other", 'i', "0") + "\n" +
                     m_line(kCheck, s, "c", 's', "three");
  size_t len = 0;
  char *bundle = harl_bundle_build("broker-01", std::to_string(s).c_str(), text.data(), text.size(), 5, &len);
  ASSERT_NE(bundle, nullptr);
  std::string b(bundle, len - 1);
  free(bundle);
  handle_payload(b.c_str(), b.size());
  handle_payload(b.c_str(), b.size());
  handle_payload(m_line(kCheck, s, "d", 'i', "4").c_str(), m_line(kCheck, s, "d", 'i', "4").size());
  std::vector<std::string> names;
  for (int i = 0; i < 4; i++) {
    std::string f = c.read();
    size_t at = f.find("\"metric_name\":\"");
    ASSERT_NE(at, std::string::npos) << f;
    names.push_back(f.substr(at + 15, f.find('"', at + 15) - at - 15));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  unwatch(c, kCheck);
}

// what this proves: ids that are not 36 characters are refused with an error frame and counted, never stored; their unwatch is harmless
TEST_F(Pask, SubscribeRefusesIdsOfWrongLength) {
  test_ws::client c;
  uint64_t errs = value_of("errors", "pask"), total = value_of("errors", "total");
  std::string shorter = std::string(kCheck).substr(0, 35), longer = std::string(kCheck) + "ab";
  pask_subscribe_client(record(c), shorter.c_str());
  EXPECT_EQ(c.read(), "{\"error\":\"pask watch request failed\",\"id\":\"" + shorter + "\",\"type\":\"watch\"}");
  pask_subscribe_client(record(c), longer.c_str());
  EXPECT_NE(c.read().find("\"error\":\"pask watch request failed\""), std::string::npos);
  pask_subscribe_client(record(c), "");
  EXPECT_NE(c.read().find("\"error\":\"pask watch request failed\""), std::string::npos);
  EXPECT_EQ(value_of("errors", "pask"), errs + 3);
  EXPECT_EQ(value_of("errors", "total"), total + 3);
  EXPECT_EQ(stream_hash_size(), 0);
  unwatch(c, shorter.c_str());
  unwatch(c, longer.c_str());
  unwatch(c, "");
}

// what this proves: an upper-case watch never matches bus data, while a line may name its check in either case; unwatched checks build no JSON
TEST_F(Pask, CaseOfIdsAndUnwatchedChecks) {
  test_ws::client lower, upper;
  std::string up = kCheck;
  for (char &ch : up) ch = (char) toupper((unsigned char) ch);
  pask_subscribe_client(record(lower), kCheck);
  pask_subscribe_client(record(upper), up.c_str());
  EXPECT_EQ(stream_hash_size(), 2);
  uint64_t s = fresh_second();
  handle_payload(m_line(up, s, "u", 'i', "1").c_str(), m_line(up, s, "u", 'i', "1").size());
  EXPECT_NE(lower.read().find("\"u\""), std::string::npos);
  /* A broken histogram of a check nobody watches is never converted, so never counted. */
  uint64_t errs = value_of("errors", "pask");
  std::string h = h_line(kOther, s, "lat", "###");
  handle_payload(h.c_str(), h.size());
  EXPECT_EQ(value_of("errors", "pask"), errs);
  unwatch(upper, up.c_str());
  /* The upper-case session gets nothing: its first frame is the one written to it directly. */
  vorn_client_t *thin = vorn_client_new_thin(upper.ctx);
  vorn_client_write(thin, "direct", 6);
  vorn_client_free(thin);
  EXPECT_EQ(upper.read(), "direct");
  unwatch(lower, kCheck);
}

// what this proves: a subscriber whose frame cannot be queued is dropped by the broadcast and its emptied stream leaves the registry
TEST_F(Pask, GoneSubscriberEmptiesStream) {
  auto c = std::make_unique<test_ws::client>();
  pask_subscribe_client(record(*c), kCheck);
  c->disconnect();
  std::string l = m_line(kCheck, fresh_second(), "cpu", 'i', "1");
  handle_payload(l.c_str(), l.size());
  EXPECT_EQ(stream_hash_size(), 0);
  c.reset();
}

// what this proves: the statistics name the bus without credentials and count slow-consumer drops from the bus module
TEST_F(Pask, StatisticsDetails) {
  std::string out;
  stats_recorder_output_json(stats_rec, false, true, [](void *cl, const char *b, size_t n) -> ssize_t {
    static_cast<std::string *>(cl)->append(b, n);
    return (ssize_t) n;
  }, &out);
  EXPECT_NE(out.find("\"details\":{\"host\":\"nats://127.0.0.1:4222,nats://10.1.2.3:4222\",\"type\":\"pask\"}"),
            std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  EXPECT_NE(out.find("\"dropped\":"), std::string::npos);
  uint64_t d = value_of("mq", "dropped");
  pask_sync_dropped(); /* the bus module is not started here: nothing to add */
  EXPECT_EQ(value_of("mq", "dropped"), d);
}

} // namespace
