/*
 * Runs a scripted gRPC server in a child process and lets tests steer it and watch it. Commands go
 * as JSON lines into the child's standard input; its standard output comes back as JSON events,
 * which a reader thread parses into one growing list guarded by a mutex. The constructor returns
 * after the server has reported its port, or with port 0 when it did not start. Tests then wait
 * for events by predicate, and may pass a starting index to pass over older ones. On teardown the
 * child must end before the reader is joined, because the reader runs until the child's output
 * closes.
 */
#pragma once

// A gRPC IPC server stand-in in Debian's python3 (python3-grpcio), run as a
// child process: generic handlers, BinaryMessage and the envelopes by hand,
// the plan acknowledgement, pushes, answers, delays and failures on command.
// It reports every call as one JSON line and stops when its standard input
// closes, or after two minutes.

#include <quarn/test/TestKit.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace vel::services::ipc::test {

// Strings in an envelope carry an 8-byte little-endian length, and 0x0a is the protobuf tag of
// field 1 with a length. Handlers run on pool threads, so st is changed under lock, and out keeps
// each JSON line whole. An open subscription occupies a worker until it ends, so "workers" must
// exceed the number of streams. Parts may arrive in any order: they are joined once as many as
// announced are there. A pushed envelope above MAX is split rounding up: 3670017 bytes make two
// parts, the second one byte long.
inline constexpr const char* kStandInScript = R"PY(
import grpc, json, os, queue, struct, sys, threading, time
from concurrent import futures

cfg = json.loads(sys.argv[1])
watchdog = threading.Timer(120, lambda: os._exit(3))
watchdog.daemon = True
watchdog.start()
out = threading.Lock()
lock = threading.Lock()
MAX = 3670016
st = {"ack": cfg.get("ack", "1"), "ackDelay": cfg.get("ackDelay", 0), "createDelay": 0, "failEvery": 0,
      "getsubsDelay": 0, "subs": None, "streams": {}, "partials": {}, "nonce": 0, "calls": 0, "creates": 0,
      "plan": {}}
ids = iter(range(1, 1 << 30))

def emit(**kw):
    with out:
        sys.stdout.write(json.dumps(kw) + "\n")
        sys.stdout.flush()

def varint(n):
    b = b""
    while True:
        x = n & 0x7f
        n >>= 7
        if n:
            b += bytes([x | 0x80])
        else:
            return b + bytes([x])

def binary_message(data):
    return b"\x0a" + varint(len(data)) + data if data else b""

def message_data(raw):
    i = 0
    data = b""
    while i < len(raw):
        key = raw[i]; i += 1
        n = 0; shift = 0
        while True:
            c = raw[i]; i += 1
            n |= (c & 0x7f) << shift; shift += 7
            if not c & 0x80: break
        if key == 0x0a:
            data = raw[i:i + n]
        i += n
    return data

def s(b):
    return struct.pack("<Q", len(b)) + b

class R:
    def __init__(self, b): self.b = b; self.i = 0
    def take(self, n):
        v = self.b[self.i:self.i + n]; self.i += n; return v
    def u64(self): return struct.unpack("<Q", self.take(8))[0]
    def u32(self): return struct.unpack("<I", self.take(4))[0]
    def str(self): return self.take(self.u64())

def pattern(n):
    return bytes(i % 251 for i in range(n))

def describe_any(envelope):
    r = R(envelope)
    r.str()
    type_name = r.str().decode()
    p = R(r.str())
    text = p.str()
    count = p.u32()
    return {"type": type_name, "textLen": len(text), "count": count,
            "patternOk": text == pattern(len(text)), "head": text[:24].decode("latin1")}

def client_of(ctx):
    return dict(ctx.invocation_metadata()).get("client-name")

def create(raw, ctx):
    with lock:
        st["calls"] += 1
        st["creates"] += 1
        n = st["creates"]
    data = message_data(raw)
    r = R(data)
    name = r.str().decode()
    ev = {"event": "create", "client": client_of(ctx), "envelope": name}
    if name == "vel::services::ipc::PartialMessage":
        nonce, part, parts = r.u64(), r.u32(), r.u32()
        chunk = r.str()
        ev.update(nonce=nonce, part=part, parts=parts, chunkLen=len(chunk))
        with lock:
            pending = st["partials"].setdefault(nonce, {})
            pending[part] = chunk
            whole = b"".join(pending[i] for i in range(parts)) if len(pending) == parts else None
        emit(**ev)
        if whole is not None:
            emit(event="reassembled", nonce=nonce, size=len(whole), **describe_any(whole))
    else:
        ev.update(describe_any(data))
        emit(**ev)
    if st["createDelay"]:
        time.sleep(st["createDelay"])
    if st["failEvery"] and n % st["failEvery"] == 0:
        ctx.abort(grpc.StatusCode.UNAVAILABLE, "refused")
    return b""

def subscribe(raw, ctx):
    with lock:
        st["calls"] += 1
    r = R(message_data(raw))
    r.str()
    types = [r.str().decode() for _ in range(r.u64())]
    sid = next(ids)
    client = client_of(ctx)
    with lock:
        st["plan"][client] = types
    emit(event="subscribe", client=client, types=sorted(types), id=sid)
    if st["ackDelay"]:
        time.sleep(st["ackDelay"])
    ack = st["ack"]
    ctx.send_initial_metadata((("subscription-plan-ack", ack),) if ack is not None else (("x-other", "1"),))
    q = queue.Queue()
    with lock:
        st["streams"][sid] = q
    emit(event="acked", id=sid)
    try:
        while ctx.is_active():
            try:
                item = q.get(timeout=0.05)
            except queue.Empty:
                continue
            yield item
    finally:
        with lock:
            st["streams"].pop(sid, None)
        emit(event="streamEnded", id=sid)

def getsubs(raw, ctx):
    with lock:
        st["calls"] += 1
    client = client_of(ctx)
    emit(event="getsubs", client=client)
    if st["getsubsDelay"]:
        time.sleep(st["getsubsDelay"])
    with lock:
        types = st["subs"] if st["subs"] is not None else st["plan"].get(client, [])
    body = s(b"vel::services::ipc::SubscriptionsResponse") + struct.pack("<Q", len(types))
    for t in types:
        body += s(t.encode())
    return binary_message(body)

def push(cmd):
    text = pattern(cmd["textLen"])
    payload = s(text) + struct.pack("<I", cmd.get("count", 0))
    envelope = s(b"vel::foundation::messaging::AnyMessage") + s(cmd["type"].encode()) + s(payload)
    if len(envelope) <= MAX:
        items = [binary_message(envelope)]
    else:
        with lock:
            nonce = st["nonce"]; st["nonce"] += 1
        parts = (len(envelope) + MAX - 1) // MAX
        items = []
        for i in range(parts):
            part = s(b"vel::services::ipc::PartialMessage") + struct.pack("<QII", nonce, i, parts) + \
                s(envelope[i * MAX:(i + 1) * MAX])
            items.append(binary_message(part))
    with lock:
        queues = list(st["streams"].values())
    for q in queues:
        for item in items:
            q.put(item)
    emit(event="pushed", streams=len(queues), parts=len(items))

handlers = {
    "CreateRequest": grpc.unary_unary_rpc_method_handler(create),
    "SubscribeEvent": grpc.unary_stream_rpc_method_handler(subscribe),
    "GetSubscriptions": grpc.unary_unary_rpc_method_handler(getsubs),
}
server = grpc.server(futures.ThreadPoolExecutor(max_workers=cfg.get("workers", 8)),
                     options=[("grpc.so_reuseport", 0)])
server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("vel.services.ipc.GrpcServer", handlers),))
address = "127.0.0.1:%d" % cfg.get("port", 0)
if "tls" in cfg:
    t = cfg["tls"]
    read = lambda p: open(p, "rb").read()
    creds = grpc.ssl_server_credentials([(read(t["key"]), read(t["cert"]))], root_certificates=read(t["ca"]),
                                        require_client_auth=True)
    port = server.add_secure_port(address, creds)
else:
    port = server.add_insecure_port(address)
server.start()
emit(event="listening", port=port, uid=os.getuid())
for line in sys.stdin:
    cmd = json.loads(line)
    c = cmd["cmd"]
    if c == "push":
        push(cmd)
    elif c == "set":
        with lock:
            st[cmd["key"]] = cmd["value"]
        emit(event="set", key=cmd["key"])
    elif c == "stats":
        with lock:
            emit(event="stats", calls=st["calls"])
server.stop(0)
os._exit(0)  # handlers still sleeping on command do not hold the process
)PY";

// The stand-in as a child process; its events are collected by a reader thread.
class StandIn {
public:
    struct Options {
        // Passed to the script as its one argument. The script reads the keys ack, ackDelay,
        // workers, port and tls; without a port it binds port 0 and the system picks a free one.
        nlohmann::json config = nlohmann::json::object();
        bool asNobody = false;  // run as uid 65534 through setpriv
    };

    // Spawns the child and blocks until it reports that it is listening. There is no exception or
    // result on failure: tests recognize it by port still being 0.
    explicit StandIn(const Options& options) {
        int toChild[2];
        int fromChild[2];
        // Close-on-exec keeps the pipe ends out of other children. If one of them held the write
        // end of this child's input, closing mIn would not give the script its end of input. The
        // copies made on descriptors 0 and 1 do not carry the flag.
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
        std::vector<std::string> args;
        if (options.asNobody) {
            // setpriv replaces itself with the command that follows, so mPid is still the Python
            // process and signals reach it directly.
            args = {Quarn::Test::FindTool("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        // The script looks its settings up by key, so anything but a JSON object is replaced by an
        // empty one.
        const nlohmann::json config = options.config.is_object() ? options.config : nlohmann::json::object();
        args.insert(args.end(), {Quarn::Test::kPython, "-c", kStandInScript, config.dump()});
        std::vector<char*> argv;
        // argv points into the strings of args, so args must not be changed from here until the
        // spawn is done.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only input and output are redirected; Python's error messages appear on the test's own
        // standard error.
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        // args[0] is taken as a path, with no search through PATH. Failure comes back as the
        // return value.
        const int spawned = posix_spawn(&mPid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
        // The parent then closes its copies of the child's ends. If it kept the write end of the
        // output pipe, the reader would never see end of file.
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        // Stored before the result is checked, so that the destructor closes it after a failed
        // spawn too.
        mIn = toChild[1];
        if (spawned != 0) {
            // After a failed spawn the pid has no defined value; -1 keeps reap() and kill9() from
            // acting on it.
            mPid = -1;
            ::close(fromChild[0]);
            return;
        }
        // The thread takes over the descriptor and closes it when it ends. It must run before the
        // wait below, which depends on the events it collects.
        mReader = std::thread([this, fd = fromChild[0]] { readEvents(fd); });
        const auto listening = waitFor([](const nlohmann::json& e) { return e["event"] == "listening"; });
        if (listening) port = (*listening)["port"].get<int>();
    }

    ~StandIn() {
        // Stopping comes first: the reader returns only when the child's output closes, so joining
        // before that would block.
        stop();
        if (mReader.joinable()) mReader.join();
    }

    // Closes its input: it stops by itself.
    void stop() {
        // End of input makes the script leave its command loop and exit, so reap() returns. A
        // second call finds both members at -1 and does nothing.
        if (mIn >= 0) ::close(mIn);
        mIn = -1;
        reap();
    }

    void kill9() {
        // The signal goes out before the input is closed, so the child dies abruptly and gets no
        // chance to stop its server in order. reap() then clears mPid, so a later call cannot
        // signal a reused pid.
        if (mPid > 0) ::kill(mPid, SIGKILL);
        reap();
        if (mIn >= 0) ::close(mIn);
        mIn = -1;
    }

    // The script reads line by line, hence the newline; dump() without indentation puts none
    // inside the text. After stop() or kill9() nothing is written.
    void command(const nlohmann::json& cmd) {
        const std::string line = cmd.dump() + "\n";
        if (mIn >= 0) (void)!::write(mIn, line.data(), line.size());
    }
    // key names an entry of the script's state table, which handlers read while serving. With
    // failEvery at 3, the creates numbered 3, 6 and 9 since the start are refused, though their
    // events are still reported.
    void set(const std::string& key, const nlohmann::json& value) {
        command({{"cmd", "set"}, {"key", key}, {"value", value}});
        waitFor([&](const nlohmann::json& e) { return e["event"] == "set" && e["key"] == key; });
    }
    int calls() {
        const size_t before = count("stats");
        command({{"cmd", "stats"}});
        const auto stats = waitFor([](const nlohmann::json& e) { return e["event"] == "stats"; }, before);
        return stats ? (*stats)["calls"].get<int>() : -1;
    }

    // The first event at or after index from that matches, waiting up to 60 s.
    std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& match, size_t from = 0) {
        std::unique_lock lock(mMutex);
        std::optional<nlohmann::json> found;
        mChanged.wait_for(lock, std::chrono::seconds(60), [&] {
            // Looks through the list before mClosed is considered, so an event reported just
            // before the child ended is still found.
            for (size_t i = from; i < mEvents.size(); ++i) {
                if (match(mEvents[i])) {
                    found = mEvents[i];
                    return true;
                }
            }
            return mClosed;
        });
        return found;
    }
    // Returns copies, so the caller can go through them while the reader keeps adding.
    std::vector<nlohmann::json> events(const std::string& name) const {
        std::lock_guard lock(mMutex);
        std::vector<nlohmann::json> out;
        for (const auto& e : mEvents) {
            if (e["event"] == name) out.push_back(e);
        }
        return out;
    }
    size_t count(const std::string& name) const { return events(name).size(); }
    size_t size() const {
        std::lock_guard lock(mMutex);
        return mEvents.size();
    }

    int port = 0;

private:
    // Blocks until the child has ended, so the callers close its input or kill it first. Waiting
    // also removes the zombie process.
    void reap() {
        if (mPid > 0) {
            int status = 0;
            ::waitpid(mPid, &status, 0);
            mPid = -1;
        }
    }

    // Reads arrive in arbitrary pieces, so text is kept in buffer until its newline is there. If
    // one read ends in the middle of an event, that event is stored when a later read brings the
    // rest.
    void readEvents(int fd) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            // A signal interrupted the read; this is not the end of the output.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            size_t end;
            while ((end = buffer.find('\n')) != std::string::npos) {
                // Parsing without exceptions marks a bad line as discarded. An exception leaving
                // this thread's function would end the whole test process.
                auto event = nlohmann::json::parse(buffer.substr(0, end), nullptr, false);
                // Removed before the validity check, so a line that is not JSON cannot be found
                // again and again.
                buffer.erase(0, end + 1);
                if (event.is_discarded()) continue;
                {
                    std::lock_guard lock(mMutex);
                    mEvents.push_back(std::move(event));
                }
                mChanged.notify_all();
            }
        }
        ::close(fd);
        {
            // Set under the mutex, so a waiter cannot check the flag and fall asleep between the
            // change and the notification.
            std::lock_guard lock(mMutex);
            mClosed = true;
        }
        mChanged.notify_all();
    }

    // Greater than 0 while there is a child left to reap, otherwise -1.
    pid_t mPid = -1;
    // Write end of the child's input; -1 once closed.
    int mIn = -1;
    std::thread mReader;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    // Only ever appended to, so an index taken from size() stays valid.
    std::vector<nlohmann::json> mEvents;
    bool mClosed = false;
};

}  // namespace vel::services::ipc::test
