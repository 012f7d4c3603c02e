// Test support of the installer's end-to-end tests and benchmarks: a temporary tree with a
// copy of the real program, the fake server (host discovery, the repository query answered
// by body, package archives built here) and the fake metadata service, and a private /var/tmp.
#pragma once

#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "package_installer/installer_test_support.h"
#include "package_installer/md5.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/process/run_program.h"
#include "testing/server/fake_server.h"

namespace morvex::installer::testsupport {

inline constexpr char kQuery[] = "/tarsk/api/v1/repo/query_software";
inline constexpr char kLockFile[] = "/var/tmp/morvex_pellon_installer.lock";

// Gives this process a mount namespace of its own with a private tmpfs /var/tmp (the
// installers it runs inherit it); must run before any thread starts. False when that cannot
// be had (not root, or namespaces refused).
inline bool MakePrivateVarTmp() {
  return ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777") == 0;
}

// One package of the repository.
struct Pkg {
  std::string id;
  std::string name;
  std::string version;
  std::string arch = "x64";
  std::string install = "default";    // install.sh's body ("default": marker and witness)
  std::string uninstall = "default";  // uninstall.sh's body
  std::string md5 = "";               // "": the archive's; "UPPER": the archive's in capitals
  std::string file = "";              // the archive's name in the URL ("": <name>-<version>.zip)
  std::vector<std::pair<std::string, std::string>> extra;  // more entries
  bool served = true;                                      // false: the download gives 404
};

inline std::string File(const Pkg& p) {
  return p.file.empty() ? p.name + "-" + p.version + ".zip" : p.file;
}

inline std::string InstallScript(const Pkg& p) {
  if (p.install != "default") return "#!/bin/sh\n" + p.install;
  return "#!/bin/sh\necho install " + p.name + " " + p.version +
         "\necho Installation success\necho install-" + p.name + "-" + p.version +
         " >> \"$XDG_DATA_HOME/witness\"\n";
}

inline std::string UninstallScript(const Pkg& p) {
  if (p.uninstall != "default") return "#!/bin/sh\n" + p.uninstall;
  return "#!/bin/sh\necho uninstall " + p.name + "\necho Uninstallation success\necho uninstall-" +
         p.name + " >> \"$XDG_DATA_HOME/witness\"\n";
}

// A zip archive of the entries, built with libzip in a file, returned as bytes.
inline std::string Zip(const std::string& scratch,
                       const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) return "";
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) zip_source_free(src);
    if (name.ends_with(".sh")) {
      zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, (0100644u) << 16);
    }
  }
  zip_close(z);
  std::string bytes = ReadText(scratch);
  ::unlink(scratch.c_str());
  return bytes;
}

class InstallerSite {
 public:
  // A tree with a copy of the installer at program.
  explicit InstallerSite(const std::string& program) {
    exe_ = tree_ / "e/morvex_installer";
    ::mkdir((tree_ / "e").c_str(), 0755);
    ::mkdir((tree_ / "e/config").c_str(), 0755);
    std::filesystem::copy_file(program, exe_);
    ::chmod(exe_.c_str(), 0755);
    WriteText(tree_ / "e/config/GlobalSignRootCA.crt", server_.CA().CertPem());
    dataDir_ = tree_ / "xdg/data/Morvex/pellon";
    metadata_.SetBody("/latest/meta-data/region-id", "rm");
    server_.SetReply("GET", "/tarsk/api/connection_detect", server::Reply(200, "ok"));
    server_.SetHandler("POST", kQuery,
                       [this](const server::RecordedRequest& req) { return Query(req); });
    env_ = testing_process::CurrentEnvironmentWithout({"XDG_DATA_HOME=", "MORVEX_PELLON_"});
    env_.push_back("XDG_DATA_HOME=" + (tree_ / "xdg"));
    env_.push_back("MORVEX_PELLON_METADATA_ADDRESS=" + metadata_.Address());
    env_.push_back("MORVEX_PELLON_INSTALLER_DOMAIN_SUFFIX=.localhost:" +
                   std::to_string(server_.Port()));
    env_.push_back("MORVEX_PELLON_INSTALLER_REGION_IDS=rx");
  }
  // The repository's answer: the packages of the body's name and version (null: any).
  server::Reply Query(const server::RecordedRequest& req) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    nlohmann::json out = nlohmann::json::array();
    std::lock_guard lock(mu_);
    for (const auto& p : repo_) {
      if (!body.is_object()) break;
      if (body["package_name"].is_string() && body["package_name"] != p.name) continue;
      if (body["package_version"].is_string() && body["package_version"] != p.version) continue;
      out.push_back({{"packageId", p.id},
                     {"name", p.name},
                     {"version", p.version},
                     {"arch", p.arch},
                     {"publisher", "pub"},
                     {"url", urls_[p.id + p.version]},
                     {"md5", md5s_[p.id + p.version]}});
    }
    return server::Reply(200, out.dump(), {{"Content-Type", "application/json"}});
  }

  void SetRepository(const std::vector<Pkg>& repo) {
    std::lock_guard lock(mu_);
    repo_ = repo;
    for (const auto& p : repo_) {
      std::string file = File(p);
      std::string dir = file.substr(0, file.rfind('.'));
      auto entries = p.extra;
      entries.insert(entries.begin(), {{dir + "/install.sh", InstallScript(p)},
                                       {dir + "/uninstall.sh", UninstallScript(p)}});
      std::string bytes = Zip(tree_ / "scratch.zip", entries);
      std::string digest = md5(bytes);
      if (p.md5 == "UPPER") {
        for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      } else if (!p.md5.empty()) {
        digest = p.md5;
      }
      md5s_[p.id + p.version] = digest;
      urls_[p.id + p.version] = server_.URL("/pkg/" + file);
      if (p.served)
        server_.SetReply("GET", "/pkg/" + file.substr(0, file.find('?')),
                         server::Reply(200, bytes));
    }
  }

  testing_process::Outcome RunInstaller(const std::vector<std::string>& args,
                                        const std::optional<std::string>& input = std::nullopt,
                                        bool i686 = false) {
    if (i686) {
      std::vector<std::string> all = {"i686", exe_};
      all.insert(all.end(), args.begin(), args.end());
      return testing_process::RunProgram("/usr/bin/setarch", all, env_, input.value_or(""));
    }
    if (input) return testing_process::RunProgram(exe_, args, env_, *input);
    return testing_process::RunProgram(exe_, args, env_);
  }

  std::vector<std::string> Bodies() const {
    std::vector<std::string> bodies;
    for (const auto& r : server_.RequestsTo(kQuery)) bodies.push_back(r.body);
    return bodies;
  }

  // The database's records as "id|name|version|arch", in order.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((dataDir_ + "/packageinfo.db").c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db,
                         "SELECT package_id, display_name, display_version, arch FROM "
                         "package_infos ORDER BY rowid",
                         -1, &st, nullptr);
      while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < 4; ++i) {
          const unsigned char* t = sqlite3_column_text(st, i);
          row += (i > 0 ? "|" : "") +
                 std::string(t != nullptr ? reinterpret_cast<const char*>(t) : "");
        }
        rows.push_back(row);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
  }

  std::string Witness() const {
    std::string w = ReadText(tree_ / "xdg/witness");
    return w == "<missing>" ? "" : w;
  }

  TempDir tree_;
  std::string exe_;
  std::string dataDir_;
  metadata::FakeMetadataService metadata_;
  server::FakeServer server_{server::ServerOptions{}, {"rm.localhost"}};
  std::vector<std::string> env_;
  std::mutex mu_;
  std::vector<Pkg> repo_;
  std::map<std::string, std::string> urls_;
  std::map<std::string, std::string> md5s_;
};

}  // namespace morvex::installer::testsupport
