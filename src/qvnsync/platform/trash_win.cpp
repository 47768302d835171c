/*
 * Deletes one file through the shell's IFileOperation and reports success only when the file was
 * recycled. move_to_trash sets up COM, queues the deletion with a RecycleOnly sink attached, and
 * runs it; the shell calls the sink back before deleting, and the sink can veto. Each step runs
 * only if the one before succeeded, so one cleanup path serves success and failure alike. Errors
 * are thrown after the COM objects are released.
 */
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>  // FOF_* flags
#include <shobjidl.h>
#include <shlobj.h>

#include <string>
#include <system_error>

#include "qvnsync/platform/trash.h"
#include "qvnsync/platform/win_path.h"
#include "qvnsync/platform/win_text.h"

namespace qvn::platform {
namespace {

// Refuses, through the shell's progress callbacks, any deletion that would
// not go to the Recycle Bin (drives without one, files too large for it):
// the shell would otherwise delete such a file for good without asking.
class RecycleOnly final : public IFileOperationProgressSink {
 public:
  // The sink lives on move_to_trash's stack, so the count only satisfies COM: reaching zero
  // deletes nothing.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IFileOperationProgressSink) {
      *out = static_cast<IFileOperationProgressSink*>(this);
      // COM requires each pointer handed out to carry its own reference.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE PreDeleteItem(DWORD flags, IShellItem*) override {
    // The shell sets this flag when the item will be recycled; without it the deletion would be
    // permanent, so E_ABORT stops it.
    if (!(flags & TSF_DELETE_RECYCLE_IF_POSSIBLE)) {
      refused = true;
      return E_ABORT;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE StartOperations() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE FinishOperations(HRESULT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PreRenameItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostRenameItem(DWORD, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PreMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PreCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostDeleteItem(DWORD, IShellItem*, HRESULT, IShellItem*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PreNewItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostNewItem(DWORD, IShellItem*, LPCWSTR, LPCWSTR, DWORD, HRESULT, IShellItem*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE UpdateProgress(UINT, UINT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ResetTimer() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PauseTimer() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ResumeTimer() override { return S_OK; }
  bool refused = false;

 private:
  ULONG refs_ = 1;
};

[[noreturn]] void fail(HRESULT hr, const std::filesystem::path& p) {
  throw std::system_error(static_cast<int>(hr), std::system_category(),
                          "cannot move " + to_utf8(p.native()) + " to the Recycle Bin");
}

class RecycleBin final : public Trash {
 public:
  void move_to_trash(const std::filesystem::path& p) override {
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // Runs last, after the sink is gone. S_FALSE (COM already set up on this thread) counts as
    // success and must be balanced too; RPC_E_CHANGED_MODE is a failure and must not be.
    struct Uninit {
      HRESULT hr;
      ~Uninit() { if (SUCCEEDED(hr)) CoUninitialize(); }
    } uninit{init};
    IFileOperation* op = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&op));
    if (FAILED(hr)) fail(hr, p);
    IShellItem* item = nullptr;
    hr = SHCreateItemFromParsingName(p.c_str(), nullptr, IID_PPV_ARGS(&item));
    RecycleOnly sink;
    DWORD cookie = 0;
    // These flags suppress prompts and error boxes, so a failure shows only in the results checked
    // below.
    if (SUCCEEDED(hr))
      hr = op->SetOperationFlags(FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_NOERRORUI |
                                 FOF_SILENT | FOFX_RECYCLEONDELETE | FOF_NOCONFIRMMKDIR);
    if (SUCCEEDED(hr)) hr = op->Advise(&sink, &cookie);
    if (SUCCEEDED(hr)) hr = op->DeleteItem(item, nullptr);
    if (SUCCEEDED(hr)) hr = op->PerformOperations();
    BOOL aborted = FALSE;
    // PerformOperations can return success even though an operation was aborted, so the abort
    // state is asked for separately.
    if (SUCCEEDED(hr)) op->GetAnyOperationsAborted(&aborted);
    // The cookie stays 0 if Advise was not reached or failed. Otherwise the sink is detached
    // before it goes out of scope.
    if (cookie) op->Unadvise(cookie);
    if (item) item->Release();
    op->Release();
    if (FAILED(hr)) fail(hr, p);
    if (aborted || sink.refused) fail(E_ABORT, p);
    // Last check, whatever the shell reported: if the path still has readable attributes, the file
    // was not moved.
    if (GetFileAttributesW(long_path(p).c_str()) != INVALID_FILE_ATTRIBUTES) fail(E_FAIL, p);
  }
};

}  // namespace

Trash& system_trash() {
  // Built once, on the first call; C++ makes that initialisation thread-safe, and the object has
  // no fields for callers to share.
  static RecycleBin bin;
  return bin;
}

}  // namespace qvn::platform
#endif
