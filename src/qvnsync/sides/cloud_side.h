#pragma once
// CloudSide: the end of a sync pair that lives in Quilvane Files, one
// folder of the account or the whole account (the top of My Files).
//
// It never lists the service itself: the scan reads the shared CloudTree
// that the sync service refreshed at the start of the round, and asks the
// service only for checksums the tree lacks. Besides the operations every
// side offers (label, warnings, available, scan, make_dir) it gives the
// engine folder ids by path (making missing folders), uploads of new files
// and new versions, and moves files and folders to the service's trash.
//
// Names from the server never name a path outside the linked folder: a
// folder or file whose name is not one usable path component is skipped
// with a warning, and nothing below such a folder is listed. Names the
// local scan skips (the service would store them differently, or they
// cannot be written here) are skipped the same way, so that what one side
// cannot hold is never taken for deleted on it.
//
// A side lives for one run of one sync pair, on the sync thread; it takes
// no lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qvnsync/api/files_api.h"
#include "qvnsync/core/callbacks.h"
#include "qvnsync/core/id.h"
#include "qvnsync/core/json.h"
#include "qvnsync/sides/cloud_tree.h"
#include "qvnsync/sides/entries.h"

namespace qvn {

class SharedBase;

class DiskSide;

// Why a server name that is not one path component is skipped.
inline constexpr std::string_view REASON_UNUSABLE = "is not a usable file name";

// What the engine calls here is virtual, and so reached through the
// object alone: a program that builds the engine for NAS pairs only (the
// sync_pair benchmark) then links neither the file-service client nor
// libcurl with its libraries, which take a third of such a process's start.
class CloudSide {
 public:
  // `root_id`: the link's cloud folder; nullopt for the whole account.
  // Sends nothing.
  CloudSide(std::shared_ptr<FilesAPI> api, std::shared_ptr<CloudTree> tree,
            std::optional<Id> root_id, std::string label = "Quilvane Files");
  virtual ~CloudSide();
  CloudSide(const CloudSide&) = delete;
  CloudSide& operator=(const CloudSide&) = delete;

  // Every request of the side goes through it; the engine downloads with it.
  const std::shared_ptr<FilesAPI> api;
  // The shared snapshot the scan reads.
  const std::shared_ptr<CloudTree> tree;
  const std::optional<Id> root_id;
  const std::string label;
  // Messages of the scans, in order; the engine takes and empties them.
  std::vector<std::string> warnings;
  // The cloud folder of each relative folder path, by path key: the root
  // ("" -> root_id) and every folder the last scan listed, then every
  // folder folder_id_for made.
  std::unordered_map<std::string, std::optional<Id>> dir_ids;

  // True for the whole account, or when the root folder is in the tree.
  virtual bool available() const;

  // The link's files and folders of the shared snapshot, by path key.
  // Checksums the tree lacks are asked for and written into the tree; a
  // file whose checksum the service does not give is busy for this run.
  // `stop` is polled at the start and before each request, and raises
  // Interrupted. Replaces dir_ids. With `base` read by then, a file the
  // base holds refers to its text as a disk scan's does (SharedBase).
  virtual ScanResult scan(const StopFn& stop = {}, const SharedBase* base = nullptr);

  // The cloud folder of a relative folder path ("" gives root_id), making
  // every missing folder of the path on the server, parents first. Made
  // folders are remembered in dir_ids.
  virtual std::optional<Id> folder_id_for(const std::string& rel_dir);
  // The same as folder_id_for.
  virtual std::optional<Id> make_dir(const std::string& rel);

  // Uploads src's file `rel` as a new cloud file named after the last name
  // of `rel`, into the folder of its parent path (made when missing), and
  // returns the new file record. The file is opened by src.open_file: no
  // link is followed and only a regular file is read, never waited on.
  virtual Json upload_new(const DiskSide& src, const std::string& rel, const std::string& sha,
                          std::int64_t size, const StopFn& stop = {},
                          const ProgressFn& progress = {});
  // Uploads src's file `rel` (opened the same way) as a new version of
  // cloud file `rid`, which the
  // service accepts only while that file's checksum is still `base_sha`
  // (else ApiError kind "conflict"). Returns the file record.
  virtual Json upload_replace(const DiskSide& src, const std::string& rel,
                              const std::string& sha, std::int64_t size, const Id& rid,
                              const std::optional<std::string>& base_sha,
                              const StopFn& stop = {}, const ProgressFn& progress = {});

  // Moves cloud file `rid` to the service's trash while its checksum is
  // `expect_sha` (else ApiError kind "conflict"). Returns the answer.
  virtual Json trash_file(const Id& rid, const std::optional<std::string>& expect_sha);
  // Moves the folder the scan listed at `rel` to the service's trash.
  // False, without a request, for a folder it does not know, and false
  // when the service answers "not_empty" or "not_found"; every other
  // failure reaches the caller. A folder refused as "not_empty" that the
  // snapshot shows holding nothing but the system's clutter (clutter():
  // Thumbs.db, .DS_Store, ..., which no scan lists) has those files
  // trashed first (trash_file, with the snapshot's checksum), then is
  // asked for again. What this side trashed since the snapshot does not
  // count as held.
  virtual bool trash_dir(const std::string& rel);

  // The engine's own transfers: a download of cloud file `rid` to `to`,
  // and an upload of an open file, as FilesAPI::download and upload. Safe
  // on any thread: they only use `api`.
  virtual void download(const Id& rid, const std::filesystem::path& to,
                        const DownloadOptions& opt) const;
  virtual Json upload(platform::File src, const std::string& sha, std::int64_t size,
                      const UploadOptions& opt) const;

  // Test seam, as DiskSide::_fault: called with an operation's name and
  // its relative path before the request. "make_dir" (each folder
  // folder_id_for makes), "upload" (upload_new, upload_replace), "trash"
  // (trash_file, with the file id as text; trash_dir, inside its handling
  // of "not_empty" and "not_found"). The engine's downloads announce
  // themselves through _seam as "download".
  std::function<void(std::string_view op, const std::string& rel)> _fault;
  void _seam(std::string_view op, const std::string& rel) const {
    if (_fault) _fault(op, rel);
  }

 private:
  struct Scan;
  // The files and folders this side moved to the service's trash.
  std::unordered_set<Id> trashed_;
};

}  // namespace qvn
