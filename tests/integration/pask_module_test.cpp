// Integration tests of the message-bus module against a real nats-server on loopback: hooks see
// every message, the module starts while the server is down and comes back after a restart,
// credentials never reach the logs, and messages dropped by a slow hook are counted.
#include "harl/harl.h"
#include "hist/hist.h"
#include "pask/pask.h"
#include "support/nats_fixture.h"
#include "zint/zint_conf.h"
#include "zint/zint_log.h"
#include "zint/zint_pask_hook.h"
#include "zint/zint_startup.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/* Collects what a hook saw; waits on a condition variable instead of sleeping. */
struct recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> payloads;  /* guarded by mu */
  std::vector<std::string> subjects;  /* guarded by mu */
  bool terminated_ok = true;          /* every payload was followed by a NUL byte */
  std::function<void()> on_message;   /* runs before recording (blocking tests) */
  zint_hook_return_t result = ZINT_HOOK_CONTINUE;

  static zint_hook_return_t hook(void *closure, pask_conn_s *, int, pask_msg *msg, const void *payload, size_t len) {
    recorder *r = (recorder *) closure;
    if (r->on_message) r->on_message();
    std::lock_guard lock(r->mu);
    r->payloads.emplace_back((const char *) payload, len);
    r->subjects.emplace_back(pask_msg_subject(msg) ? pask_msg_subject(msg) : "");
    if (((const char *) payload)[len] != '\0') r->terminated_ok = false;
    r->cv.notify_all();
    return r->result;
  }

  bool wait_for(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return payloads.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mu);
    return payloads.size();
  }
  std::vector<std::string> real() {  /* payloads without readiness probes */
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto &p : payloads)
      if (p.rfind("probe", 0) != 0) out.push_back(p);
    return out;
  }
};

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct publisher {
  natsConnection *nc = nullptr;
  explicit publisher(const std::string &url) { EXPECT_EQ(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK); }
  ~publisher() { natsConnection_Destroy(nc); }
  void pub(const std::string &subject, const std::string &data) {
    ASSERT_EQ(natsConnection_Publish(nc, subject.c_str(), data.data(), (int) data.size()), NATS_OK);
  }
  void flush() { ASSERT_EQ(natsConnection_Flush(nc), NATS_OK); }
  /* Publishes probes until the module's subscription is known to the server. */
  bool until_subscribed(recorder &r) {
    return wait_until([&] {
      size_t before = r.count();
      pub("vorn.metrics.probe", "probe");
      flush();
      return r.wait_for(before + 1, 50ms);
    });
  }
};

class PaskModule : public ::testing::Test {
protected:
  vorn_test::nats_fixture server;
  std::string log_path;

  void SetUp() override {
    pask_module_hooks_reset();
    char tmpl[] = "/tmp/vorn-pask-log-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    log_path = tmpl;
    ASSERT_EQ(zint_log_stream_set_output(zint_error, log_path.c_str(), 0), 0);
  }
  void TearDown() override {
    pask_module_stop();
    pask_module_hooks_reset();
    zint_log_flush();
    zint_log_stream_set_output(zint_error, "stderr", -1);
    unlink(log_path.c_str());
  }
  std::string error_log() {
    zint_log_flush();
    std::ifstream in(log_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  pask_module_options_t options(const std::string &hosts) {
    hosts_text = hosts;
    pask_module_options_t o{};
    o.hosts = hosts_text.c_str();
    o.reconnect_wait_ms = 50;
    return o;
  }
  std::string hosts_text;
};

} // namespace

// Registering a hook through the framework while the message-bus module was not loaded at
// start-up stops the process with a fatal message.
TEST(PaskHookDeathTest, RegistrationWithoutLoadedModuleIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_FALSE(zint_dso_loaded("pask"));
  EXPECT_DEATH(zint_pask_handle_message_hook_register("early", recorder::hook, nullptr),
               "FATAL.*message-bus module not loaded.*early");
}

// Every registered hook sees each message's exact bytes, NUL-terminated, in publishing order, on
// the configured subject only; a hook returning DONE hides the message from later hooks.
TEST_F(PaskModule, HooksReceiveMessagesInOrder) {
  ASSERT_TRUE(server.start()) << server.error;
  recorder first, second, third;
  third.result = ZINT_HOOK_DONE;
  ASSERT_EQ(zint_pask_handle_message_dyn_hook_register("first", recorder::hook, &first), 0);
  ASSERT_EQ(zint_pask_handle_message_dyn_hook_register(nullptr, recorder::hook, &second), 0);
  EXPECT_EQ(zint_pask_handle_message_dyn_hook_register("null", nullptr, nullptr), -1);
  pask_module_options_t o = options(server.url());
  ASSERT_EQ(pask_module_start(&o), 0);
  EXPECT_EQ(pask_module_start(&o), -1);  // only one connection per process
  publisher p(server.url());
  ASSERT_TRUE(p.until_subscribed(first));

  std::vector<std::string> sent;
  for (int i = 0; i < 500; i++) sent.push_back("M\tbroker-01\t1733540000\tline " + std::to_string(i) + "\n");
  sent.push_back(std::string("binary\0bytes\n", 13));
  for (auto &s : sent) p.pub("vorn.metrics.a.b", s);
  p.pub("other.subject", "not for us\n");
  p.flush();
  ASSERT_TRUE(first.wait_for(first.count() - first.real().size() + sent.size()));
  ASSERT_TRUE(second.wait_for(first.count()));
  EXPECT_EQ(first.real(), sent);
  EXPECT_EQ(second.real(), sent);
  EXPECT_TRUE(first.terminated_ok);
  EXPECT_EQ(first.subjects.back(), "vorn.metrics.a.b");

  // A hook registered later sees later messages; DONE stops the chain after it.
  recorder fourth;
  ASSERT_EQ(zint_pask_handle_message_dyn_hook_register("third", recorder::hook, &third), 0);
  ASSERT_EQ(zint_pask_handle_message_dyn_hook_register("fourth", recorder::hook, &fourth), 0);
  size_t before = first.count();
  p.pub("vorn.metrics.x", "after\n");
  p.flush();
  ASSERT_TRUE(third.wait_for(1));
  EXPECT_EQ(third.payloads[0], "after\n");
  EXPECT_EQ(first.count(), before + 1);
  EXPECT_EQ(fourth.count(), 0u);
  EXPECT_EQ(pask_module_received(), first.count());
}

// A hook may keep a message instead of copying it: the payload stays valid after the hook (read
// here on another thread, after the module has moved on), later hooks never see a kept message, a
// message is kept only once, and releasing gives it back (ASan catches a module that destroys a
// kept message, LSan one that is never released).
TEST_F(PaskModule, KeptMessagesOutliveTheirHookAndEndTheChain) {
  ASSERT_TRUE(server.start()) << server.error;
  struct keeper_t {
    std::mutex mu;
    std::vector<std::pair<pask_kept_msg *, std::string_view>> kept; /* guarded by mu */
    bool second_keep_refused = true;
    static zint_hook_return_t hook(void *closure, pask_conn_s *, int, pask_msg *msg, const void *payload, size_t len) {
      auto *k = (keeper_t *) closure;
      if (std::string_view((const char *) payload, len).rfind("probe", 0) == 0) return ZINT_HOOK_CONTINUE;
      pask_kept_msg *kept = pask_msg_keep(msg);
      std::lock_guard lock(k->mu);
      if (pask_msg_keep(msg) != nullptr) k->second_keep_refused = false;
      k->kept.emplace_back(kept, std::string_view((const char *) payload, len));
      return ZINT_HOOK_CONTINUE;
    }
  } keeper;
  recorder before, after;
  ASSERT_EQ(zint_pask_handle_message_dyn_hook_register("before", recorder::hook, &before), 0);
  ASSERT_EQ(zint_pask_handle_message_dyn_hook_register("keeper", keeper_t::hook, &keeper), 0);
  ASSERT_EQ(zint_pask_handle_message_dyn_hook_register("after", recorder::hook, &after), 0);
  EXPECT_EQ(pask_msg_keep(nullptr), nullptr);
  pask_module_options_t o = options(server.url());
  ASSERT_EQ(pask_module_start(&o), 0);
  publisher p(server.url());
  ASSERT_TRUE(p.until_subscribed(before));

  std::vector<std::string> sent;
  for (int i = 0; i < 300; i++) sent.push_back("M\tbroker-01\t1733540000\tkept " + std::to_string(i) + "\n");
  for (auto &s : sent) p.pub("vorn.metrics.k", s);
  p.flush();
  ASSERT_TRUE(before.wait_for(before.count() - before.real().size() + sent.size()));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(keeper.mu);
    return keeper.kept.size() == sent.size();
  }));
  std::this_thread::sleep_for(50ms); /* let the module finish its last delivery */
  std::lock_guard lock(keeper.mu);
  EXPECT_TRUE(keeper.second_keep_refused);
  EXPECT_TRUE(after.real().empty());
  for (size_t i = 0; i < sent.size(); i++) {
    ASSERT_NE(keeper.kept[i].first, nullptr);
    EXPECT_EQ(keeper.kept[i].second, sent[i]);
    EXPECT_EQ(keeper.kept[i].second.data()[sent[i].size()], '\0');
    pask_kept_msg_release(keeper.kept[i].first);
  }
}

// With no server up the module starts anyway and keeps trying; once a server of the configured
// list appears it connects, and after a restart on the same port it reconnects and delivers again.
// The loss and the return are logged, never with the credentials of the URL.
TEST_F(PaskModule, RetriesAtStartAndReconnectsAfterRestart) {
  ASSERT_TRUE(server.start()) << server.error;
  server.stop();  // keep the port, have nothing listening
  recorder r;
  ASSERT_EQ(zint_pask_handle_message_dyn_hook_register("r", recorder::hook, &r), 0);
  vorn_test::nats_fixture dead;
  ASSERT_TRUE(dead.start()) << dead.error;
  dead.stop();
  std::string hosts = "nats://user:s3cret@127.0.0.1:" + std::to_string(dead.port) + ", nats://user:s3cret@127.0.0.1:" +
                      std::to_string(server.port);
  pask_module_options_t o = options(hosts);
  ASSERT_EQ(pask_module_start(&o), 0);
  EXPECT_FALSE(pask_module_connected());

  ASSERT_TRUE(server.start()) << server.error;
  ASSERT_TRUE(wait_until([] { return pask_module_connected(); })) << error_log();
  EXPECT_EQ(pask_module_connection_id(), 1);
  {
    publisher p(server.url());
    ASSERT_TRUE(p.until_subscribed(r));
    p.pub("vorn.metrics.1", "before restart\n");
    p.flush();
    ASSERT_TRUE(wait_until([&] { return r.real().size() == 1; }));
  }

  ASSERT_TRUE(server.restart()) << server.error;
  ASSERT_TRUE(wait_until([] { return pask_module_connection_id() >= 2 && pask_module_connected(); })) << error_log();
  {
    publisher p(server.url());
    ASSERT_TRUE(p.until_subscribed(r));
    p.pub("vorn.metrics.1", "after restart\n");
    p.flush();
    ASSERT_TRUE(wait_until([&] { return r.real().size() == 2; }));
  }
  EXPECT_EQ(r.real()[1], "after restart\n");

  std::string log = error_log();
  EXPECT_NE(log.find("retrying in the background"), std::string::npos) << log;
  EXPECT_NE(log.find("lost the message bus connection"), std::string::npos) << log;
  EXPECT_NE(log.find("message bus connection back at nats://127.0.0.1:" + std::to_string(server.port)), std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

// The connection state that health checks read: connecting while no server answers, connected,
// reconnecting after the server goes (with the time of the change), connected again, stopped.
TEST_F(PaskModule, StateFollowsTheConnection) {
  EXPECT_EQ(pask_module_state(nullptr), PASK_STATE_STOPPED);
  ASSERT_TRUE(server.start()) << server.error;
  server.stop();
  pask_module_options_t o = options(server.url());
  ASSERT_EQ(pask_module_start(&o), 0);
  uint64_t t_connecting = 0, t_connected = 0, t_lost = 0;
  EXPECT_EQ(pask_module_state(&t_connecting), PASK_STATE_CONNECTING);
  EXPECT_GT(t_connecting, 0u);

  ASSERT_TRUE(server.start()) << server.error;
  ASSERT_TRUE(wait_until([&] { return pask_module_state(&t_connected) == PASK_STATE_CONNECTED; })) << error_log();
  EXPECT_GT(t_connected, t_connecting);

  server.stop();
  ASSERT_TRUE(wait_until([&] { return pask_module_state(&t_lost) == PASK_STATE_RECONNECTING; })) << error_log();
  EXPECT_GT(t_lost, t_connected);
  uint64_t again = 0;
  EXPECT_EQ(pask_module_state(&again), PASK_STATE_RECONNECTING);
  EXPECT_EQ(again, t_lost) << "retries keep the time the connection was lost";

  ASSERT_TRUE(server.start()) << server.error;
  ASSERT_TRUE(wait_until([] { return pask_module_state(nullptr) == PASK_STATE_CONNECTED; })) << error_log();
  pask_module_stop();
  EXPECT_EQ(pask_module_state(nullptr), PASK_STATE_STOPPED);
  EXPECT_STREQ(pask_state_name(PASK_STATE_RECONNECTING), "reconnecting");
  EXPECT_STREQ(pask_state_name(PASK_STATE_STOPPED), "not running");
}

// A hook that falls behind makes the client drop messages beyond its pending limit; every message
// is either delivered or counted as dropped, and the drop is logged.
TEST_F(PaskModule, SlowConsumerDropsAreCounted) {
  ASSERT_TRUE(server.start()) << server.error;
  recorder r;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool blocked = false, open = false;
  r.on_message = [&] {
    std::unique_lock lock(gate_mu);
    blocked = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return open; });
  };
  ASSERT_EQ(zint_pask_handle_message_dyn_hook_register("slow", recorder::hook, &r), 0);
  pask_module_options_t o = options(server.url());
  o.pending_msgs_limit = 10;
  ASSERT_EQ(pask_module_start(&o), 0);
  ASSERT_TRUE(wait_until([] { return pask_module_connected(); }));
  publisher p(server.url());
  // The first message blocks the delivery thread; it is published until it gets through.
  p.pub("vorn.metrics.s", "first\n");
  p.flush();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(gate_mu);
    if (!blocked) p.pub("vorn.metrics.s", "first\n"), p.flush();
    return blocked;
  }));
  const int burst = 300;
  for (int i = 0; i < burst; i++) p.pub("vorn.metrics.s", "burst " + std::to_string(i) + "\n");
  p.flush();
  ASSERT_TRUE(wait_until([] { return pask_module_dropped() >= (uint64_t) burst - 10; })) << pask_module_dropped();
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  size_t firsts_before = 0;
  ASSERT_TRUE(wait_until([&] {
    auto all = r.real();
    size_t bursts = 0, firsts = 0;
    for (auto &s : all) (s.rfind("burst", 0) == 0 ? bursts : firsts)++;
    firsts_before = firsts;
    return bursts + pask_module_dropped() == (uint64_t) burst;
  })) << r.count() << " delivered, " << pask_module_dropped() << " dropped";
  EXPECT_GE(firsts_before, 1u);
  EXPECT_NE(error_log().find("messages dropped"), std::string::npos) << error_log();
  pask_module_stop();
  EXPECT_GE(pask_module_dropped(), (uint64_t) burst - 10);  // still readable after stop
}

// The DSO registry starts the module from the configuration, and bad options are refused.
TEST_F(PaskModule, StartsFromConfigurationAndRefusesBadOptions) {
  ASSERT_TRUE(server.start()) << server.error;
  recorder r;

  ASSERT_EQ(zint_conf_load_string("<vorn-c><network><in><mq><subject>custom.></subject></mq></in></network></vorn-c>"), 0);
  EXPECT_EQ(pask_module_init(), -1);  // no host
  EXPECT_NE(error_log().find("//network/in/mq/host is not configured"), std::string::npos);

  std::string conf = "<vorn-c><network><in><mq><host>" + server.url() +
                     "</host><subject>custom.></subject><reconnect_wait_ms>50</reconnect_wait_ms></mq></in></network></vorn-c>";
  ASSERT_EQ(zint_conf_load_string(conf.c_str()), 0);
  ASSERT_EQ(zint_dso_init(), 0);
  EXPECT_TRUE(zint_dso_loaded("pask"));
  // Once the module is loaded the framework's registration finds it by name.
  ASSERT_EQ(zint_pask_handle_message_hook_register("conf", recorder::hook, &r), 0);
  EXPECT_EQ(zint_pask_handle_message_hook_register("null", nullptr, nullptr), -1);
  publisher p(server.url());
  ASSERT_TRUE(wait_until([&] {
    size_t before = r.count();
    p.pub("custom.subject", "configured\n");
    p.flush();
    return r.wait_for(before + 1, 50ms);
  }));
  p.pub("vorn.metrics.default", "not subscribed\n");
  p.pub("custom.end", "end\n");
  p.flush();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(r.mu);
    return r.payloads.back() == "end\n";
  }));
  for (auto &s : r.payloads) EXPECT_NE(s, "not subscribed\n");
  pask_module_stop();

  pask_module_options_t bad{};
  EXPECT_EQ(pask_module_start(nullptr), -1);
  EXPECT_EQ(pask_module_start(&bad), -1);
  bad.hosts = " , ,";
  EXPECT_EQ(pask_module_start(&bad), -1);
  bad.hosts = "nats://127.0.0.1:4222";
  bad.pending_msgs_limit = -1;
  EXPECT_EQ(pask_module_start(&bad), -1);
  EXPECT_EQ(pask_module_received(), r.count());
}

// Credentials are removed from every URL of a list, whatever the form of the URL.
TEST(PaskRedact, RemovesUserInfo) {
  struct {
    const char *in, *out;
  } cases[] = {{"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
               {"nats://user:pw@10.0.0.1:4222", "nats://10.0.0.1:4222"},
               {"nats://token@h:1,nats://a:b@h2:2", "nats://h:1,nats://h2:2"},
               {"u:p@host:4222", "host:4222"},
               {"nats://u:p@w@host:4222/path@x", "nats://host:4222/path@x"},
               {"", ""}};
  for (auto &c : cases) {
    char *r = pask_redact_urls(c.in);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, c.out) << c.in;
    free(r);
  }
  EXPECT_EQ(pask_redact_urls(nullptr), nullptr);
}

// The publisher tool's generated plain, histogram and bundle payloads (each sent twice) and its
// file mode arrive intact and decode; the tool refuses bad arguments with status 2.
TEST_F(PaskModule, PublisherToolPayloadsDecode) {
  const char *tools = getenv("VORN_TOOLS_DIR");
  ASSERT_NE(tools, nullptr) << "VORN_TOOLS_DIR must name the built tools";
  std::string pub = std::string(tools) + "/pask-pub";
  ASSERT_TRUE(server.start()) << server.error;
  recorder r;
  ASSERT_EQ(zint_pask_handle_message_dyn_hook_register("tool", recorder::hook, &r), 0);
  pask_module_options_t o = options(server.url());
  ASSERT_EQ(pask_module_start(&o), 0);
  {
    publisher p(server.url());
    ASSERT_TRUE(p.until_subscribed(r));
  }
  std::string cmd = pub + " -u " + server.url() + " -g -c 3 -m 4 -n 60 -k plain,hist,bundle -b 5 -t 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  // 60 lines: rounds of plain (1 line), hist (1), bundle (5) -> 9 rounds, last bundle cut to 4.
  ASSERT_TRUE(wait_until([&] { return r.real().size() >= 2 * 27u; })) << r.real().size();
  auto got = r.real();
  ASSERT_EQ(got.size(), 2 * 27u);
  size_t lines = 0, kinds[3] = {0, 0, 0};
  for (size_t i = 0; i < got.size(); i += 2) {
    ASSERT_EQ(got[i], got[i + 1]) << "each payload twice";
    const std::string &payload = got[i];
    ASSERT_EQ(payload.back(), '\n');
    std::vector<std::string> each;
    if (payload[0] == 'B') {
      char **bl = nullptr;
      int n = harl_check_log_b_to_sm(payload.data(), (int) payload.size(), &bl, -1);
      ASSERT_GT(n, 0) << payload;
      for (int k = 0; k < n; k++) each.emplace_back(bl[k]), free(bl[k]);
      free(bl);
      kinds[2]++;
    } else {
      each.push_back(payload);
      kinds[payload[0] == 'H']++;
    }
    for (auto &line : each) {
      harl_metric_message_t *m = (harl_metric_message_t *) calloc(1, sizeof(*m));
      m->original_message = line.data();
      m->original_message_len = line.size();
      EXPECT_EQ(harl_message_decoder_parse_line(m, -1), 1) << line;
      if (m->type == MESSAGE_TYPE_H) {
        histogram_t *h = hist_alloc();
        EXPECT_GT(hist_deserialize_b64(h, m->value.value.v_string, strlen(m->value.value.v_string)), 0);
        hist_free(h);
      }
      harl_metric_message_free(m);
      lines++;
    }
  }
  EXPECT_EQ(lines, 60u);
  EXPECT_EQ(kinds[0], 9u);
  EXPECT_EQ(kinds[1], 9u);
  EXPECT_EQ(kinds[2], 9u);

  char tmpl[] = "/tmp/vorn-pub-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  std::string text = "M\tbroker-01\t1733540000\t7e570000-0000-4000-8000-000000000001\tm\ti\t1\n\nsecond line\r\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t) text.size());
  close(fd);
  cmd = pub + " -u " + server.url() + " -f " + tmpl + " 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  unlink(tmpl);
  ASSERT_TRUE(wait_until([&] { return r.real().size() == 2 * 27u + 2; }));
  got = r.real();
  EXPECT_EQ(got[54], "M\tbroker-01\t1733540000\t7e570000-0000-4000-8000-000000000001\tm\ti\t1\n");
  EXPECT_EQ(got[55], "second line\n");

  for (const char *args : {"", " -g -f x", " -g -c 0", " -g -k bogus", " -g --source short", " -g -r -1", " -g extra"})
    EXPECT_EQ(WEXITSTATUS(system((pub + " -u " + server.url() + args + " 2>/dev/null").c_str())), 2) << args;
  EXPECT_EQ(WEXITSTATUS(system((pub + " -u nats://127.0.0.1:1 -g -n 1 2>/dev/null").c_str())), 1);
}

// Ctrl-C in the demo reaches the publisher and the bus server together: with the server gone the
// publisher must still end promptly (it waited out a 30-second flush while its library reconnected),
// and say the lines it still held were not delivered.
TEST_F(PaskModule, PublisherEndsPromptlyWithoutItsServer) {
  const char *tools = getenv("VORN_TOOLS_DIR");
  ASSERT_NE(tools, nullptr) << "VORN_TOOLS_DIR must name the built tools";
  std::string pub = std::string(tools) + "/pask-pub";
  ASSERT_TRUE(server.start()) << server.error;
  std::string url = server.url();
  pid_t parent = getpid();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    vorn_test::die_with_parent(parent);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    execl(pub.c_str(), pub.c_str(), "-u", url.c_str(), "-g", "-c", "2", "-r", "50", (char *) nullptr);
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500)); /* connected and publishing */
  server.stop();
  kill(pid, SIGTERM);
  int status = 0;
  auto start = std::chrono::steady_clock::now();
  bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "pask-pub still running 10 s after SIGTERM with its server gone";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1); /* the flush could not be done */
}
