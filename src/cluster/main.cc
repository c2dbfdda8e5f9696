// vesk-cluster: a monitor and its OSDs on 127.0.0.1, for tests and
// development.
//
//   vesk-cluster --run-dir DIR [--mon-port N] [--osds N] [--conf FILE]
//
// At start it makes a new cluster: a fresh fsid and secret key, the keyring
// DIR/keyring (mode 0600), and, once the monitor listens, the client
// configuration DIR/vesk.conf naming the monitor's address and the keyring.
// A client needs nothing else (VESK_CONF=DIR/vesk.conf). It runs until
// SIGTERM or SIGINT.
//
// Its settings come as any program's of this system: the configuration files
// (VESK_CONF, or the first default file found; sections [global], [mon] and
// [mon.a], the OSDs included) and then VESK_ARGS. VESK_CONF entries that are
// the client configuration of a test cluster (what this daemon writes), or
// that no longer exist, are skipped with a warning: a shell that still points
// its clients at a previous run must not stop the next one. Beneath them all
// lie the daemon's own defaults (DIR/daemon-defaults.conf): one I/O thread
// per messenger.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/program_options.hpp>
#include <fmt/format.h>

#include "auth/keyring.h"
#include "cluster/monitor.h"
#include "cluster/osd_service.h"
#include "cluster/osdmap_codec.h"
#include "common/config.h"
#include "common/vesk_context.h"
#include "log/Log.h"
#include "osd_server/OSD.h"

namespace po = boost::program_options;
namespace fs = std::filesystem;

namespace {

constexpr int max_osds = 64;

// Writes `text` to `path` with mode 0600, replacing the file.
bool write_private_file(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return false;
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

int fail(const std::string& what) {
  std::cerr << "vesk-cluster: " << what << std::endl;
  return 1;
}

constexpr std::string_view client_conf_mark = "# written by vesk-cluster";

// Whether path is a client configuration that a vesk-cluster wrote.
bool is_cluster_client_conf(const std::string& path) {
  std::ifstream in(path);
  std::string first;
  return in && std::getline(in, first) && first.starts_with(client_conf_mark);
}

// The daemon's own defaults, beneath every configuration file and VESK_ARGS.
// It runs the monitor and all its OSDs in one process, each with a messenger
// of its own: with the library's three I/O threads each, an OSD's few
// connections spread over threads that each sleep and wake for nearly every
// request, which costs more than the threads serve (at 16 connections over
// three OSDs, reads reach about half the rate they reach with one thread each).
constexpr std::string_view daemon_defaults = "[global]\nmsgr_worker_threads = 1\n";

// The configuration files to read: VESK_CONF without the entries skipped
// (see above); nullopt when VESK_CONF is unset, for the default search.
std::optional<std::string> config_files() {
  const char* env = std::getenv("VESK_CONF");
  if (!env || !*env) return std::nullopt;
  std::string files;
  std::string_view list = env;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string item(list.substr(0, comma));
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    std::error_code ec;
    if (item.empty()) {
      // An empty entry names nothing.
    } else if (!fs::exists(item, ec)) {
      std::cerr << "vesk-cluster: skipping " << item << " of VESK_CONF: it does not exist"
                << std::endl;
    } else if (is_cluster_client_conf(item)) {
      std::cerr << "vesk-cluster: skipping " << item
                << " of VESK_CONF: a test cluster's client configuration" << std::endl;
    } else {
      if (!files.empty()) files += ", ";
      files += item;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  std::string run_dir_arg, conf_file;
  int mon_port = 0;
  int num_osds = 3;
  po::options_description opts("vesk-cluster options");
  opts.add_options()
      ("help,h", "show this text")
      ("run-dir", po::value(&run_dir_arg), "directory for the keyring, the client configuration and logs (required)")
      ("mon-port", po::value(&mon_port)->default_value(0), "the monitor's port on 127.0.0.1; 0 picks a free one")
      ("osds", po::value(&num_osds)->default_value(3), "number of OSDs")
      ("conf", po::value(&conf_file), "a file of the same options, one \"name = value\" a line");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, opts), vm);
    if (vm.count("conf")) {
      std::ifstream in(vm["conf"].as<std::string>());
      if (!in) return fail("cannot read " + vm["conf"].as<std::string>());
      po::store(po::parse_config_file(in, opts), vm);
    }
    po::notify(vm);
  } catch (const po::error& e) {
    return fail(e.what());
  }
  if (vm.count("help")) {
    std::cout << opts << std::endl;
    return 0;
  }
  if (run_dir_arg.empty()) return fail("--run-dir is required");
  if (mon_port < 0 || mon_port > 65535) return fail("--mon-port must be between 0 and 65535");
  if (num_osds < 0 || num_osds > max_osds) {
    return fail(fmt::format("--osds must be between 0 and {}", max_osds));
  }

  std::error_code fec;
  fs::create_directories(run_dir_arg, fec);
  if (fec) return fail("cannot create " + run_dir_arg + ": " + fec.message());
  const fs::path run_dir = fs::canonical(run_dir_arg, fec);
  if (fec) return fail("cannot resolve " + run_dir_arg + ": " + fec.message());
  const fs::path keyring = run_dir / "keyring";
  const fs::path client_conf = run_dir / "vesk.conf";
  fs::remove(client_conf, fec);

  // Signals are taken by sigwait below; threads started from here on inherit
  // the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  const uuid_d fsid = uuid_d::generate_random();
  if (!write_private_file(keyring,
                          vesk::auth::format_keyring("client.admin", vesk::auth::generate_secret()))) {
    return fail("cannot write " + keyring.string() + ": " + std::strerror(errno));
  }

  VeskInitParameters iparams(CODE_ENVIRONMENT_DAEMON);
  iparams.name.set(VESK_ENTITY_TYPE_MON, "a");
  vesk::common::VeskContext* vct =
      common_preinit(iparams, CODE_ENVIRONMENT_DAEMON, VESK_INIT_FLAG_NO_MON_CONFIG);
  {
    const auto files = config_files();
    if (vct->_conf.parse_config_files(files ? files->c_str() : nullptr, &std::cerr, 0) < 0) {
      vct->put();
      return fail("bad configuration");
    }
    // Read again behind the daemon's defaults, as the first file: the files
    // found (the search included) override them. A run directory whose path
    // holds a list separator cannot be listed; it goes without them.
    const fs::path defaults = run_dir / "daemon-defaults.conf";
    if (defaults.string().find(',') == std::string::npos &&
        write_private_file(defaults, std::string(daemon_defaults))) {
      std::string list = defaults.string();
      for (const auto& f : vct->_conf.get_parsed_files()) list += ", " + f;
      if (vct->_conf.parse_config_files(list.c_str(), &std::cerr, 0) < 0) {
        vct->put();
        return fail("bad configuration");
      }
    }
    if (vct->_conf.parse_env(VESK_ENTITY_TYPE_MON, "VESK_ARGS", &std::cerr) < 0) {
      vct->put();
      return fail("bad configuration");
    }
  }
  vct->_conf.set_val("keyring", keyring.string());
  vct->_conf.set_val("run_dir", run_dir.string());
  vct->_conf.set_val("admin_socket", (run_dir / "mon.a.asok").string());
  common_init_finish(vct);
  if (!vct->_log->is_started()) vct->_log->start();

  int rc = 0;
  {
    vesk::cluster::MonitorCore::options mopts;
    mopts.fsid = fsid;
    mopts.num_osds = num_osds;
    mopts.max_kept_epochs =
        static_cast<unsigned>(vct->_conf.get_val<std::uint64_t>("mon_max_kept_epochs"));
    mopts.max_pools = vct->_conf.get_val<std::uint64_t>("mon_max_pools");
    vesk::cluster::Monitor mon(vct, mopts, vesk::cluster::make_osdmap_codec());
    std::vector<std::unique_ptr<vesk::cluster::OSDService>> osds;
    vesk::osd_server::register_osd_service();
    if (int r = mon.start(mon_port); r < 0) {
      rc = fail(fmt::format("the monitor cannot start: {}", std::strerror(-r)));
    } else {
      if (auto& factory = vesk::cluster::registered_osd_service_factory()) {
        for (int id = 0; id < num_osds && rc == 0; ++id) {
          auto osd = factory(vct, id);
          if (int r = osd ? osd->start(mon) : -ENOMEM; r < 0) {
            rc = fail(fmt::format("osd.{} cannot start: {}", id, std::strerror(-r)));
          }
          osds.push_back(std::move(osd));
        }
      }
      const std::string conf = fmt::format(
          "{} for the cluster {}\n[global]\nmon_host = {}\nkeyring = {}\n", client_conf_mark,
          fsid.to_string(), mon.get_addr(), keyring.string());
      if (rc == 0 && !write_private_file(client_conf, conf)) {
        rc = fail("cannot write " + client_conf.string() + ": " + std::strerror(errno));
      }
      if (rc == 0) {
        std::cout << "vesk-cluster: monitor at " << mon.get_addr() << ", " << num_osds
                  << " OSD(s), fsid " << fsid << "\nvesk-cluster: clients use VESK_CONF="
                  << client_conf.string() << std::endl;
        int sig = 0;
        sigwait(&sigs, &sig);
        std::cout << "vesk-cluster: stopping on signal " << sig << std::endl;
      }
    }
    for (auto& osd : osds) {
      if (osd) osd->shutdown();
    }
    mon.shutdown();
  }
  fs::remove(client_conf, fec);
  vct->put();
  return rc;
}
