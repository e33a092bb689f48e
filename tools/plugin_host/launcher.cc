/*
 * Launches a plugin as a child process, reads its one-line handshake from a pipe and turns that
 * line into a gRPC channel. launch builds the environment, spawns, reads and parses, and only then
 * constructs a PluginProcess, which takes over the pid and the read end of the pipe. Unary calls
 * funnel through unary as raw bytes, while callResource and healthCheck use generated stubs on the
 * same channel. exited_ and exitStatus_ record that the child has been reaped; stop, waitForExit
 * and the destructor consult them so that a pid is not signalled or waited for after that.
 */
#include "tools/plugin_host/launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "backend.grpc.pb.h"
#include "health.grpc.pb.h"
#include "sdk/host/protocol.h"
#include "sdk/host/tsan_options.h"

extern char** environ;

namespace tools {
namespace {

// Indexed by the numeric gRPC status code, so the order is fixed: 0 is OK, 4 is DeadlineExceeded,
// 16 is Unauthenticated.
constexpr std::string_view kCodeNames[] = {
    "OK",         "Canceled",          "Unknown",        "InvalidArgument", "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
    "Unimplemented", "Internal",         "Unavailable",    "DataLoss",        "Unauthenticated"};

// Code 14 gives "rpc error: code = Unavailable desc = ..."; a number past the table, such as 17,
// becomes "Code(17)" instead of reading out of bounds.
common::Error rpcError(const grpc::Status& s) {
  const auto code = static_cast<size_t>(s.error_code());
  const std::string name =
      code < std::size(kCodeNames) ? std::string(kCodeNames[code]) : "Code(" + std::to_string(code) + ")";
  return common::Error("rpc error: code = " + name + " desc = " + s.error_message());
}

// The casts matter: std::isspace is undefined for negative values, which a plain char can hold for
// bytes from 0x80 up.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Accepts only a string that is a number from end to end: "12x" stops early and fails, as do "", "
// 1" and "+1". A minus sign parses, so callers check the range themselves. On failure `out` may
// already have been changed.
bool parseInt(std::string_view s, int& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Plugins are local processes: an address off this machine would mean talking to someone else.
bool isLoopbackTcp(std::string_view address, std::string& grpcTarget) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:10000"
  // splits into "[::1]" and 10000.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(address.substr(0, colon));
  int port = 0;
  if (!parseInt(address.substr(colon + 1), port) || port <= 0 || port > 65535) return false;
  // IPv6 hosts need their brackets, which are stripped for inet_pton but kept in the gRPC target,
  // giving "ipv6:[::1]:10000".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) != 1 || !IN6_IS_ADDR_LOOPBACK(&a6)) {
      return false;
    }
    grpcTarget = "ipv6:" + std::string(address);
    return true;
  }
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) != 1 || (ntohl(a4.s_addr) >> 24) != 127) return false;
  grpcTarget = "ipv4:" + std::string(address);
  return true;
}

// Takes the raw waitpid status, not an exit code; the macros must unpack it before it means
// anything.
std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Reads the first line of `fd` within `timeout`; nullopt-like empty + eof flag when the pipe closed first.
struct FirstLine {
  // Keeps whatever arrived, even after a timeout or a close in mid-line. If both flags are false,
  // the pipe closed, a read failed or the line grew too long.
  std::string line;
  bool complete = false;  // ended by a line feed
  bool timedOut = false;
};

FirstLine readFirstLine(int fd, std::chrono::milliseconds timeout) {
  FirstLine out;
  // One deadline covers the whole line, so a plugin that trickles out bytes cannot extend its
  // time. The steady clock keeps changes of the system time out of it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[256];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // `left` is cut to whole milliseconds, so less than one millisecond remaining already counts
    // as expired.
    if (left.count() <= 0) {
      out.timedOut = true;
      return out;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that ran out comes back to the check above, the one place that sets timedOut.
    if (ready <= 0) continue;
    // One byte at a time: what follows the line is not ours to consume here.
    const ssize_t n = ::read(fd, buf, 1);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that no process holds the write end any more. poll also wakes for this, because a
    // hangup is reported even though only POLLIN was asked for.
    if (n <= 0) return out;
    if (buf[0] == '\n') {
      out.complete = true;
      return out;
    }
    out.line += buf[0];
    if (out.line.size() > 64 * 1024) return out;  // no handshake is this long
  }
}

// Tests run a cross-built plugin on the build machine under an emulator: ZK_TEST_EMULATOR holds
// its command ("qemu-arm -L /sysroot"), words separated by spaces, put before the executable.
std::vector<std::string> emulatorWords() {
  // Splits on whitespace with no quoting, so a path containing a space becomes two words. An unset
  // or blank variable gives an empty list, and the plugin is then run directly.
  std::vector<std::string> words;
  const char* env = std::getenv("ZK_TEST_EMULATOR");
  std::istringstream in(env ? env : "");
  for (std::string w; in >> w;) words.push_back(std::move(w));
  return words;
}

}  // namespace

common::Result<Handshake> parseHandshake(std::string_view line) {
  const std::string_view trimmed = trimSpace(line);
  // These views point into the caller's `line`, so whatever outlives this function is copied into
  // the Handshake as a string.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t bar = trimmed.find('|', start);
    parts.push_back(trimmed.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (parts.size() < 4) return common::fail("Unrecognized remote plugin message: " + std::string(trimmed));
  Handshake h;
  h.line = std::string(line);
  if (!parseInt(parts[0], h.coreVersion)) {
    return common::fail("error parsing core protocol version: \"" + std::string(parts[0]) + "\"");
  }
  if (h.coreVersion != 1) {
    return common::fail("incompatible core API version with plugin. Plugin version: " + std::string(parts[0]) +
                        ", Core version: 1");
  }
  if (!parseInt(parts[1], h.appVersion)) {
    return common::fail("Error parsing protocol version \"" + std::string(parts[1]) + "\"");
  }
  if (h.appVersion != 2) {
    return common::fail("incompatible API version with plugin. Plugin version: " + std::string(parts[1]) +
                        ", Client versions: [2]");
  }
  h.network = std::string(parts[2]);
  h.address = std::string(parts[3]);
  // With only four fields the protocol counts as "netrpc", which the next check rejects; a plugin
  // has to name grpc explicitly.
  const std::string_view protocol = parts.size() > 4 ? parts[4] : std::string_view("netrpc");
  if (protocol != "grpc") {
    return common::fail("unsupported plugin protocol \"" + std::string(protocol) + "\". Supported: [grpc]");
  }
  // A sixth field of up to 50 bytes is ignored; a longer one is taken for a certificate.
  if (parts.size() > 5 && parts[5].size() > 50) {
    return common::fail("plugin offers a TLS certificate, but this host does not use TLS");
  }
  // Needed only as an output argument here; the PluginProcess constructor works out the target
  // again from the stored address.
  std::string target;
  if (h.network == "unix") {
    if (!h.address.starts_with('/')) return common::fail("plugin socket path is not absolute: " + h.address);
  } else if (h.network == "tcp") {
    if (!isLoopbackTcp(h.address, target)) return common::fail("plugin TCP address is not on loopback: " + h.address);
  } else {
    return common::fail("unknown address type: " + h.address);
  }
  return h;
}

std::vector<std::string> pluginEnvironment(const std::vector<std::string>& base, const LaunchOptions& options) {
  std::vector<std::string> env;
  auto set = [&env](std::string entry) {
    // Without "=", `eq` is npos and the name is the whole entry: old values are erased and nothing
    // is added.
    const size_t eq = entry.find('=');
    const std::string_view name = std::string_view(entry).substr(0, eq);
    std::erase_if(env, [&](const std::string& e) {
      // Requiring "=" right after the name keeps "PATH" from also erasing "PATH_EXTRA=1". The size
      // test makes that index valid.
      return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
    });
    if (eq != std::string::npos) env.push_back(std::move(entry));
  };
  for (const std::string& e : base) set(e);
  set("GF_VERSION=" + options.grafanaVersion);
  set("GF_EDITION=Open Source");
  set("grafana_plugin_type=datasource");
  set("PLUGIN_MIN_PORT=10000");
  set("PLUGIN_MAX_PORT=25000");
  set("PLUGIN_PROTOCOL_VERSIONS=2");
  // Applied last so that callers can override or remove the variables set above.
  for (const std::string& e : options.env) set(e);
  return env;
}

common::Result<std::unique_ptr<PluginProcess>> PluginProcess::launch(const LaunchOptions& options) {
  std::vector<std::string> base;
  for (char** e = environ; *e; ++e) base.emplace_back(*e);
  const std::vector<std::string> env = pluginEnvironment(base, options);
  std::vector<char*> envp;
  // These pointers borrow from `env`, which must stay alive and unchanged until the spawn is done.
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps a process started elsewhere in the program from inheriting the write end,
  // which would hide the plugin's exit from the reader. The copy that dup2 makes in the child does
  // not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return common::fail(std::string("couldn't create a pipe: ") + std::strerror(errno));
  int errFd = -1;
  if (!options.stderrPath.empty()) {
    errFd = ::open(options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errFd < 0) {
      ::close(out[0]);
      ::close(out[1]);
      return common::fail("couldn't open \"" + options.stderrPath + "\": " + std::strerror(errno));
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  const std::string& exe = options.executable;
  std::vector<std::string> words = emulatorWords();
  words.push_back(exe);
  std::vector<char*> argv;
  // Pointers are taken only after the last push_back, since a growing vector would move its
  // strings.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The path search only matters for a bare emulator name; a plugin path is used as given.
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  // Once spawned, the parent must drop its own write end, or reading would never see end of file
  // when the plugin exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (errFd >= 0) ::close(errFd);
  // posix_spawnp returns the error number instead of setting errno.
  if (spawned != 0) {
    ::close(out[0]);
    return common::fail("fork/exec " + exe + ": " + std::strerror(spawned));
  }

  // Shared cleanup for failures after the spawn: it reaps the child and closes the read end. The
  // exit status is added only if the plugin ended by itself; after our own SIGKILL it would say
  // nothing useful.
  auto fail = [&](std::string text, bool kill) -> common::Result<std::unique_ptr<PluginProcess>> {
    if (kill) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(out[0]);
    if (!kill) text += " (" + statusText(status) + ")";
    return common::fail(std::move(text));
  };

  const FirstLine first = readFirstLine(out[0], options.startTimeout);
  if (first.timedOut) return fail("timeout while waiting for plugin to start", true);
  // Text that ends without a line feed still goes to the parser, so a valid handshake cut off only
  // there is accepted.
  if (!first.complete && first.line.empty()) return fail("plugin exited before we could connect", false);
  auto handshake = parseHandshake(first.line);
  if (!handshake) return fail(handshake.error().text(), true);
  // From here the object owns the pid and the pipe, so `fail` must not be used any more. The
  // constructor is private, which rules out std::make_unique.
  return std::unique_ptr<PluginProcess>(new PluginProcess(pid, out[0], std::move(*handshake), options.callTimeout));
}

PluginProcess::PluginProcess(pid_t pid, int stdoutFd, Handshake handshake, std::chrono::milliseconds callTimeout)
    : pid_(pid), handshake_(std::move(handshake)), callTimeout_(callTimeout) {
  // Like Grafana's client, keep reading stdout so a chatty plugin never blocks on a full pipe.
  drain_ = std::thread([stdoutFd] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(stdoutFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    ::close(stdoutFd);
  });
  std::string target = "unix:" + handshake_.address;
  // The result can be ignored because parseHandshake already accepted this same address; the call
  // is made for the target it writes.
  if (handshake_.network == "tcp") isLoopbackTcp(handshake_.address, target);
  grpc::ChannelArguments args;
  // -1 removes the size limit; gRPC otherwise refuses received messages above 4 MB.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  channel_ = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

PluginProcess::~PluginProcess() {
  channel_.reset();
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Comes after the kill on purpose: the drain thread leaves its read loop only when the write end
  // of the pipe is closed.
  if (drain_.joinable()) drain_.join();
}

namespace {

// A ClientContext serves a single call and can be neither copied nor moved, hence a new one on the
// heap each time.
std::unique_ptr<grpc::ClientContext> callContext(std::chrono::milliseconds timeout) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

// Requests leave as the bytes our own encoders make, and answers come back the same way, so the
// host side needs no generated message types for unary calls.
template <class Message>
Message toMessage(const std::string& bytes) {
  // The generated streaming stub used by callResource wants a typed message, so the encoder's
  // bytes are parsed back into one.
  Message m;
  m.ParseFromString(bytes);
  return m;
}

}  // namespace

common::Result<sdk::QueryDataResponse> PluginProcess::queryData(const sdk::QueryDataRequest& request,
                                                                const CallControl& control) const {
  auto bytes = unary("/pluginv2.Data/QueryData", sdk::encodeQueryDataRequest(request), control);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return sdk::decodeQueryDataResponse(*bytes);
}

common::Result<sdk::CheckHealthResult> PluginProcess::checkHealth(const sdk::CheckHealthRequest& request,
                                                                  const CallControl& control) const {
  auto bytes = unary("/pluginv2.Diagnostics/CheckHealth", sdk::encodeCheckHealthRequest(request), control);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return sdk::decodeCheckHealthResult(*bytes);
}

common::Result<std::string> PluginProcess::collectMetrics() const {
  // The empty CallControl means callTimeout_ applies and nothing can cancel the call.
  auto bytes = unary("/pluginv2.Diagnostics/CollectMetrics", sdk::encodeCollectMetricsRequest(), {});
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return sdk::decodeCollectMetricsText(*bytes);
}

common::Result<sdk::CallResourceResponse> PluginProcess::callResource(const sdk::CallResourceRequest& request,
                                                                      const CallControl& control) const {
  if (!channel_) return common::fail("plugin connection closed");
  auto stub = pluginv2::Resource::NewStub(channel_);
  auto ctx = callContext(control.timeout > std::chrono::milliseconds(0) ? control.timeout : callTimeout_);
  // Declared after `ctx` so that it is destroyed first; its destructor waits for a running
  // callback, so TryCancel cannot reach a freed context. A token that is already stopped cancels
  // right here.
  const std::stop_callback cancel(control.cancel, [c = ctx.get()] { c->TryCancel(); });
  for (const auto& [key, value] : control.metadata) ctx->AddMetadata(key, value);
  auto reader =
      stub->CallResource(ctx.get(), toMessage<pluginv2::CallResourceRequest>(sdk::encodeCallResourceRequest(request)));
  pluginv2::CallResourceResponse message;
  std::optional<sdk::CallResourceResponse> first;
  while (reader->Read(&message)) {
    // Only the first message is decoded in full. Bodies "ab" and then "cd" come back as one
    // response with body "abcd".
    if (!first) {
      auto decoded = sdk::decodeCallResourceResponse(message.SerializeAsString());
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      first = std::move(*decoded);
    } else {
      first->body += message.body();
    }
  }
  // Read returning false does not tell a normal end from a failure; Finish does. On an error the
  // body gathered so far is dropped.
  const grpc::Status s = reader->Finish();
  if (!s.ok()) return std::unexpected(rpcError(s));
  if (!first) return common::fail("received empty resource response");
  return std::move(*first);
}

common::Result<std::string> PluginProcess::healthCheck(const std::string& service) const {
  if (!channel_) return common::fail("plugin connection closed");
  auto stub = grpc::health::v1::Health::NewStub(channel_);
  auto ctx = callContext(callTimeout_);
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(service);
  grpc::health::v1::HealthCheckResponse response;
  const grpc::Status s = stub->Check(ctx.get(), request, &response);
  if (!s.ok()) return std::unexpected(rpcError(s));
  return grpc::health::v1::HealthCheckResponse::ServingStatus_Name(response.status());
}

common::Result<std::string> PluginProcess::rawUnaryCall(const std::string& method, const std::string& request) const {
  return unary(method, request, {});
}

// Sends already encoded bytes through a generic stub, so any method name works without generated
// code. Context, stub and queue are local to the call; concurrent calls share only the channel,
// which gRPC allows.
common::Result<std::string> PluginProcess::unary(const std::string& method, const std::string& request,
                                                 const CallControl& control) const {
  if (!channel_) return common::fail("plugin connection closed");
  grpc::GenericStub stub(channel_);
  auto ctx = callContext(control.timeout > std::chrono::milliseconds(0) ? control.timeout : callTimeout_);
  const std::stop_callback cancel(control.cancel, [c = ctx.get()] { c->TryCancel(); });
  // Metadata has to be in the context before the call starts; later additions would not be sent.
  for (const auto& [key, value] : control.metadata) ctx->AddMetadata(key, value);
  grpc::Slice slice(request);
  grpc::ByteBuffer in(&slice, 1);
  grpc::ByteBuffer out;
  grpc::Status s;
  // A completion queue of our own, drained on this thread: the call stays on the caller's thread.
  grpc::CompletionQueue cq;
  auto call = stub.PrepareUnaryCall(ctx.get(), method, in, &cq);
  call->StartCall();
  call->Finish(&out, &s, &cq);
  // Exactly one operation is queued, so the first Next blocks until the reply or error is in `out`
  // and `s`. A queue must then be shut down and emptied before it is destroyed.
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  if (!s.ok()) return std::unexpected(rpcError(s));
  // A reply may arrive in several slices, which are joined in order.
  std::vector<grpc::Slice> slices;
  out.Dump(&slices);
  std::string bytes;
  for (const grpc::Slice& piece : slices) bytes.append(reinterpret_cast<const char*>(piece.begin()), piece.size());
  return bytes;
}

void PluginProcess::reap(int status) {
  exited_ = true;
  exitStatus_ = status;
}

common::Result<int> PluginProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // If the child was reaped earlier, the loop is skipped and the stored status answers again.
  // waitpid runs before the deadline check, so even a zero timeout looks once.
  while (!exited_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reap(status);
      break;
    }
    if (r < 0 && errno != EINTR) return common::fail(std::string("waitpid: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) return common::fail("plugin did not exit in time");
    // A real process is being waited for; a short poll keeps this simple and bounded.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Death by signal is an error here although exited_ is true; stop relies on that difference.
  if (!WIFEXITED(exitStatus_)) return common::fail("plugin " + statusText(exitStatus_));
  return WEXITSTATUS(exitStatus_);
}

// `grace` applies twice, to the Shutdown call and then to the wait, so the default of 2 seconds
// can add up to about 4. Calls read channel_ without a lock, so none may be running when it is
// reset here.
common::Result<int> PluginProcess::stop(std::chrono::milliseconds grace) {
  if (channel_) {
    (void)unary("/plugin.GRPCController/Shutdown", "", {.timeout = grace});  // the plugin may stop before it answers
    channel_.reset();
  }
  auto status = waitForExit(grace);
  // Only a child that has not been reaped is killed. One that died from a signal in time keeps the
  // error from waitForExit.
  if (!status && !exited_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    // Recording the status keeps the destructor from signalling this pid again.
    reap(raw);
    return common::fail("plugin failed to exit gracefully");
  }
  return status;
}

}  // namespace tools
