// fake-files: runs the file-service stand-in for trying the client by hand.
//
//   fake-files [--port N] [--folder DIR] [--login NAME] [--password PW]
//              [--cert PEM --key PEM] [--text-ids]
//
// The account starts with a copy of DIR's folders and files (nothing is
// written back). Prints the server address and a ready token, then serves
// until interrupted (Ctrl+C).
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "qvnsync/core/process.h"
#include "support/fake_files.h"

namespace fs = std::filesystem;
using qvn::Id;
using qvn::test::FakeFiles;

namespace {

int usage() {
  std::cerr << "usage: fake-files [--port N] [--folder DIR] [--login NAME] [--password PW]\n"
               "                  [--cert PEM --key PEM] [--text-ids]\n";
  return 2;
}

void seed(FakeFiles& files, const fs::path& root, const std::string& login) {
  std::map<fs::path, Id> ids;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    std::optional<Id> parent;
    if (auto p = ids.find(rel.parent_path()); p != ids.end()) parent = p->second;
    if (it->is_symlink()) continue;
    if (it->is_directory()) {
      ids[rel] = files.add_folder(parent, rel.filename().string(), login);
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream data;
      data << in.rdbuf();
      files.add_file(parent, rel.filename().string(), data.str(), login);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  qvn::init_process();
  FakeFiles::Options opts;
  opts.fail_on_violations = false;  // listed at the end instead
  std::string folder, login = "user", password = "password";
  bool text_ids = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--port") opts.port = std::stoi(value());
      else if (a == "--folder") folder = value();
      else if (a == "--login") login = value();
      else if (a == "--password") password = value();
      else if (a == "--cert") opts.cert_file = value();
      else if (a == "--key") opts.key_file = value();
      else if (a == "--text-ids") text_ids = true;
      else return usage();
    } catch (const std::exception& e) {
      std::cerr << "fake-files: " << e.what() << "\n";
      return usage();
    }
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

  try {
    FakeFiles files(opts);
    files.add_account(login, password, "Test User", login + "@example.com");
    files.set_text_ids(text_ids);
    if (!folder.empty()) seed(files, folder, login);
    std::cout << "Serving " << files.base_url() << "\n"
              << "Sign in as " << login << " / " << password << "\n"
              << "Token: " << files.issue_token(login) << std::endl;
    int sig = 0;
    sigwait(&stop_set, &sig);
    std::cout << "Stopping after " << files.request_count() << " requests." << std::endl;
    for (const auto& v : files.violations()) std::cerr << "envelope: " << v << "\n";
  } catch (const std::exception& e) {
    std::cerr << "fake-files: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
