// Download throughput over loopback, side by side with the curl command-line tool against the
// same server in the same run:
//   - StreamURLToFile of a 256 MiB file against `curl -o`;
//   - StreamURLAndExtract of a signed ".p2.l2" archive of a Java runtime (xz preset 6, verified
//     while it streams) against `curl | xz -dc | tar -x` of the same tree as a tar.xz.
// The server is a small sendfile server on 127.0.0.1 inside this process, so that neither
// client waits for it. Every child runs from an argument vector; pipes join them, no shell.
// Fixtures are made once into <build>/bench-download (the archive with the bxbundle tool, so
// build the bxbundle target first) and reused by later runs.
// Run: build-dir/bench/bench_download. Counters: throughput_vs_curl (target at least 0.8),
// time_vs_curl_xz_tar (target at most 1.10), peak_rss_MiB (bounded whatever the size).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/signature.h"
#include "bench/bench_process.h"
#include "net/download_pipelines.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPlainFileBytes = 256u << 20;
const char* const kRuntimeTree = "/usr/lib/jvm/java-17-openjdk-amd64";

// ---- Children joined by pipes ----------------------------------------------------------------

bool Succeeded(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Runs each command with the previous one's output as its input; true when all succeed.
bool RunPipeline(const std::vector<std::vector<std::string>>& commands) {
  std::vector<pid_t> pids;
  int in = -1;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    int pipeEnds[2] = {-1, -1};
    bool last = i + 1 == commands.size();
    if (!last && pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    pids.push_back(Spawn(commands[i], in, last ? -1 : pipeEnds[1]));
    if (in >= 0) close(in);
    if (!last) close(pipeEnds[1]);
    in = pipeEnds[0];
  }
  bool ok = true;
  for (pid_t pid : pids) ok = Succeeded(pid) && ok;
  return ok;
}

// The curl tool with the given arguments, reading no ~/.curlrc (-q must come first) and using
// no proxy from the environment: the loopback server is asked directly, like our own client.
std::vector<std::string> CurlCommand(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-q", "--noproxy", "*", "-sS"});
  return args;
}

// ---- The server --------------------------------------------------------------------------------

// HTTP/1.1 GET of a file in the root folder, one connection at a time, the body by sendfile.
class SendfileServer {
 public:
  explicit SendfileServer(std::string root) : root_(std::move(root)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~SendfileServer() {
    shutdown(listener_, SHUT_RDWR);  // wakes accept()
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      Serve(client);
      close(client);
    }
  }
  void Serve(int client) {
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      ssize_t n = recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    // "GET /<name> HTTP/1.1": names are plain file names of the root folder.
    std::size_t start = request.find(' ') + 2;
    std::string name = request.substr(start, request.find(' ', start) - start);
    int file = name.find('/') == std::string::npos && name.find("..") == std::string::npos
                   ? open((root_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC)
                   : -1;
    struct stat info {};
    if (file < 0 || fstat(file, &info) != 0) {
      std::string reply =
          "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (file >= 0) close(file);
      return;
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(info.st_size) + "\r\nConnection: close\r\n\r\n";
    send(client, head.data(), head.size(), MSG_NOSIGNAL);
    off_t offset = 0;
    while (offset < info.st_size) {
      if (sendfile(client, file, &offset, static_cast<std::size_t>(info.st_size - offset)) <= 0) {
        break;
      }
    }
    close(file);
  }

  std::string root_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// ---- Fixtures ----------------------------------------------------------------------------------

struct Fixtures {
  std::string folder;       // served by the server
  std::string plainName;    // kPlainFileBytes of random bytes
  std::string archiveName;  // the signed .p2.l2 of the runtime tree
  std::string tarName;      // the same tree as .tar.xz
  std::uint64_t treeBytes = 0;
  std::vector<uint8_t> publicKey;
  std::string error;
};

std::uint64_t TreeBytes(const fs::path& tree) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// A plain copy of the runtime: links followed (the archive format has none), dangling ones left
// out, so that both archives are made from exactly the same files.
void CopyTree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (auto it =
           fs::recursive_directory_iterator(from, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    // lexically: fs::relative would resolve followed links and climb out of the copy.
    fs::path target = to / it->path().lexically_relative(from);
    std::error_code ec;
    if (fs::is_directory(it->path(), ec)) {
      fs::create_directories(target);
    } else if (fs::is_regular_file(it->path(), ec)) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
    }
  }
}

const Fixtures& GetFixtures() {
  static const Fixtures fixtures = [] {
    Fixtures f;
    f.folder = std::string(BENCH_BUILD_DIR) + "/bench-download";
    f.plainName = "plain.bin";
    f.archiveName = "Brindlex-jre-17-archive.p2.l2";
    f.tarName = "jre-17.tar.xz";
    fs::create_directories(f.folder);
    std::string plain = f.folder + "/" + f.plainName;
    if (!fs::exists(plain) || fs::file_size(plain) != kPlainFileBytes) {
      std::ofstream out(plain, std::ios::binary);
      std::mt19937_64 generator(7);
      std::vector<uint64_t> block(1 << 17);
      for (std::size_t written = 0; written < kPlainFileBytes; written += block.size() * 8) {
        for (uint64_t& word : block) word = generator();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
      }
    }
    std::string tree = f.folder + "/tree";
    std::string archive = f.folder + "/" + f.archiveName;
    std::string tar = f.folder + "/" + f.tarName;
    std::string privateKey = f.folder + "/signing.key";
    std::string publicKey = f.folder + "/signing.pub";
    std::string bxbundle = std::string(BENCH_BUILD_DIR) + "/tools/bxbundle";
    if (!fs::exists(tree + "/release")) {
      fs::remove_all(tree);
      CopyTree(kRuntimeTree, tree);
      fs::remove(archive);
      fs::remove(tar);
    }
    if (!fs::exists(publicKey)) {
      fs::remove(archive);
      if (!Succeeded(Spawn(
              {bxbundle, "keygen", "--private", privateKey, "--public", publicKey, "--force"}))) {
        f.error = "keygen failed (build the bxbundle target first)";
        return f;
      }
    }
    if (!fs::exists(archive) &&
        !Succeeded(Spawn({bxbundle, "archive", "--folder", tree, "--out", archive, "--key",
                          privateKey, "--format", "xz", "--preset", "6"}))) {
      f.error = "bxbundle archive failed";
      return f;
    }
    if (!fs::exists(tar)) {
      std::string partial = tar + ".partial";
      if (!Succeeded(Spawn({"tar", "-C", tree, "-cJf", partial, "."}))) {
        f.error = "tar -cJf failed";
        return f;
      }
      fs::rename(partial, tar);
    }
    std::ifstream keyText(publicKey);
    std::string hex((std::istreambuf_iterator<char>(keyText)), std::istreambuf_iterator<char>());
    f.publicKey = HexToBytes(hex, hex.size() / 2 + 1);
    f.treeBytes = TreeBytes(tree);
    return f;
  }();
  return fixtures;
}

SendfileServer& Server() {
  static SendfileServer server(GetFixtures().folder);
  return server;
}

// ---- Peak memory -------------------------------------------------------------------------------

void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

double PeakMemoryMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// ---- Benchmarks --------------------------------------------------------------------------------

std::string OutputFolder() { return GetFixtures().folder + "/out"; }

double SecondsOf(const std::function<bool()>& run, bool& ok) {
  auto start = std::chrono::steady_clock::now();
  ok = run() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct PairSeconds {
  double ours = 0;
  double curl = 0;
  bool ok = true;
};

// Each iteration runs both clients (after `prepare`, untimed), taking turns at going first, so
// that both see the same load on the machine. The iteration time is ours.
PairSeconds TimeInTurn(benchmark::State& state, const std::function<void()>& prepare,
                       const std::function<bool()>& ours, const std::function<bool()>& curl) {
  PairSeconds total;
  bool oursFirst = true;
  ResetPeakMemory();
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the loop variable only counts the runs
  for (auto _ : state) {
    prepare();
    double mine = oursFirst ? SecondsOf(ours, total.ok) : 0;
    total.curl += SecondsOf(curl, total.ok);
    if (!oursFirst) mine = SecondsOf(ours, total.ok);
    total.ours += mine;
    state.SetIterationTime(mine);
    oursFirst = !oursFirst;
  }
  state.counters["peak_rss_MiB"] = PeakMemoryMiB();
  return total;
}

void ReportPair(benchmark::State& state, const PairSeconds& seconds, double bytes,
                const char* ratioName, double ratio) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["ours_MB/s"] = bytes * state.iterations() / seconds.ours / 1e6;
  state.counters["curl_MB/s"] = bytes * state.iterations() / seconds.curl / 1e6;
  state.counters[ratioName] = ratio;
}

void BM_StreamURLToFileVsCurl(benchmark::State& state) {
  const Fixtures& f = GetFixtures();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  std::string url = Server().url(f.plainName);
  fs::create_directories(OutputFolder());
  std::string ourFile = OutputFolder() + "/ours.bin";
  std::string curlFile = OutputFolder() + "/curl.bin";
  PairSeconds seconds = TimeInTurn(
      state, [] {}, [&] { return StreamURLToFile(url, ourFile); },
      [&] {
        return Succeeded(Spawn(CurlCommand({"-o", curlFile, url})));
      });
  if (!seconds.ok) return state.SkipWithError("a download failed");
  if (fs::file_size(ourFile) != kPlainFileBytes || fs::file_size(curlFile) != kPlainFileBytes) {
    return state.SkipWithError("wrong size");
  }
  ReportPair(state, seconds, kPlainFileBytes, "throughput_vs_curl", seconds.curl / seconds.ours);
}

void BM_StreamURLAndExtractVsCurlXzTar(benchmark::State& state) {
  const Fixtures& f = GetFixtures();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  std::string archiveURL = Server().url(f.archiveName);
  std::string tarURL = Server().url(f.tarName);
  std::string ourFolder = OutputFolder() + "/extract";
  std::string tarFolder = OutputFolder() + "/untar";
  SetLoadedPublicKey(LoadPublicKey(f.publicKey));
  int savedStdout = dup(STDOUT_FILENO);
  auto prepare = [&] {
    for (const std::string& folder : {ourFolder, tarFolder}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
  };
  auto ours = [&] {
    // The stages' log lines go to /dev/null while timed; the terminal would cost more.
    std::fflush(stdout);
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
    bool ok = StreamURLAndExtract(archiveURL, ourFolder);
    std::fflush(stdout);
    dup2(savedStdout, STDOUT_FILENO);
    return ok;
  };
  auto curlXzTar = [&] {
    return RunPipeline({CurlCommand({tarURL}), {"xz", "-dc"}, {"tar", "-x", "-C", tarFolder}});
  };
  PairSeconds seconds = TimeInTurn(state, prepare, ours, curlXzTar);
  close(savedStdout);
  if (!seconds.ok) return state.SkipWithError("an extraction failed");
  if (TreeBytes(ourFolder) != f.treeBytes || TreeBytes(tarFolder) != f.treeBytes) {
    return state.SkipWithError("tree differs");
  }
  ReportPair(state, seconds, static_cast<double>(f.treeBytes), "time_vs_curl_xz_tar",
             seconds.ours / seconds.curl);
}

BENCHMARK(BM_StreamURLToFileVsCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
BENCHMARK(BM_StreamURLAndExtractVsCurlXzTar)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
