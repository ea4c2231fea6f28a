// event_log_reader.cpp: reading the reports back (see event_log_reader.h).
#include "support/event_log_reader.h"

#include <windows.h>

#include <cstring>
#include <map>
#include <mutex>

#ifndef _WIN32
#include "platform/advapi32/eventlog/log_reader.h"  // the one reader of the log's records
#endif

namespace vyrtest {

#ifdef _WIN32

namespace {

// The library's module, whose import slots the recorder takes over.
const char kLibraryModule[] = "VyrWin32Util.dll";

// State shared by the three replacement functions. A report carries only a handle, so sources
// supplies the name given at registration. Calls may come from several threads, so both containers
// are used under the lock.
struct Recorder {
  std::mutex lock;
  std::vector<LoggedEvent> events;
  std::map<HANDLE, std::string> sources;  // open event sources and their names
};

Recorder& TheRecorder() {
  static Recorder* recorder = new Recorder;  // outlives every static destructor
  return *recorder;
}

// Takes the address from advapi32 itself, not from an import slot, so the recorder reaches the
// system function and never its own replacement. advapi32 must already be loaded, because
// GetModuleHandleA does not load it.
template <typename F>
F SystemFunction(const char* name) {
  return reinterpret_cast<F>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("advapi32.dll"), name)));
}

HANDLE WINAPI RecordRegisterEventSourceA(LPCSTR server, LPCSTR source) {
  static auto real = SystemFunction<decltype(&RegisterEventSourceA)>("RegisterEventSourceA");
  HANDLE h = real(server, source);
  if (h != nullptr) {
    std::lock_guard<std::mutex> guard(TheRecorder().lock);
    // Handle values can be used again after closing; assignment replaces any name still stored for
    // this one.
    TheRecorder().sources[h] = source != nullptr ? source : "";
  }
  return h;
}

BOOL WINAPI RecordReportEventA(HANDLE log, WORD type, WORD category, DWORD id, PSID sid, WORD count,
                               DWORD size, LPCSTR* strings, LPVOID data) {
  static auto real = SystemFunction<decltype(&ReportEventA)>("ReportEventA");
  LoggedEvent event;
  event.type = type;
  event.category = category;
  event.id = id;
  // The caller's strings and data need to last only for this call, so they are copied. A null
  // string becomes an empty one, which keeps the later positions in place.
  for (WORD i = 0; i < count && strings != nullptr; ++i)
    event.strings.emplace_back(strings[i] != nullptr ? strings[i] : "");
  if (data != nullptr) {
    const BYTE* bytes = static_cast<const BYTE*>(data);
    event.data.assign(bytes, bytes + size);
  }
  event.userSidLength = sid != nullptr ? GetLengthSid(sid) : 0;
  {
    // The lock covers only the bookkeeping and is released before the system call. An unknown
    // handle leaves the source name empty, and the event is kept whatever the system call returns.
    std::lock_guard<std::mutex> guard(TheRecorder().lock);
    auto source = TheRecorder().sources.find(log);
    if (source != TheRecorder().sources.end()) event.source = source->second;
    TheRecorder().events.push_back(std::move(event));
  }
  return real(log, type, category, id, sid, count, size, strings, data);
}

BOOL WINAPI RecordDeregisterEventSource(HANDLE log) {
  static auto real = SystemFunction<decltype(&DeregisterEventSource)>("DeregisterEventSource");
  {
    // Erased before the handle is closed. Afterwards another thread could already have been given
    // the same value, and its name would be lost.
    std::lock_guard<std::mutex> guard(TheRecorder().lock);
    TheRecorder().sources.erase(log);
  }
  return real(log);
}

// Null means that the import is not one of the three and its slot stays as it is.
void* Replacement(const char* name) {
  if (std::strcmp(name, "RegisterEventSourceA") == 0)
    return reinterpret_cast<void*>(&RecordRegisterEventSourceA);
  if (std::strcmp(name, "ReportEventA") == 0) return reinterpret_cast<void*>(&RecordReportEventA);
  if (std::strcmp(name, "DeregisterEventSource") == 0)
    return reinterpret_cast<void*>(&RecordDeregisterEventSource);
  return nullptr;
}

// Points the module's import slots of the event-log functions at the recorder.
void PatchImports(HMODULE module) {
  // A module handle is the address the module is loaded at, and the offsets in its headers are
  // relative to it.
  BYTE* base = reinterpret_cast<BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.Size == 0) return;
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       d->Name != 0; ++d) {
    // The loader writes the resolved addresses into the FirstThunk array, while OriginalFirstThunk
    // keeps the names. Both run in parallel, so they advance together and the slot always belongs
    // to the name just read.
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
        base + (d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal has no name to compare.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      void* replacement = Replacement(reinterpret_cast<const char*>(by_name->Name));
      if (replacement == nullptr) continue;
      DWORD old = 0;
      // Import slots may lie on read-only pages, where the write would fault. The former
      // protection is put back afterwards.
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
    }
  }
}

}  // namespace

// The static initialiser patches once per process; later calls only clear the events. The library
// has to be loaded before the first call, since the patch is not tried again.
void StartRecordingEvents() {
  static const bool patched = [] {
    if (HMODULE library = GetModuleHandleA(kLibraryModule)) PatchImports(library);
    return true;
  }();
  (void)patched;
  ClearRecordedEvents();
}

void ClearRecordedEvents() {
  std::lock_guard<std::mutex> guard(TheRecorder().lock);
  // The open sources are kept, so handles registered earlier still get their names.
  TheRecorder().events.clear();
}

std::vector<LoggedEvent> ReadLoggedEvents() {
  std::lock_guard<std::mutex> guard(TheRecorder().lock);
  return TheRecorder().events;
}

#else

// Nothing is hooked here, because ReadLoggedEvents reads the log itself. Clearing therefore drops
// no records, and a test counts from what is already there.
void StartRecordingEvents() {}
void ClearRecordedEvents() {}

std::vector<LoggedEvent> ReadLoggedEvents() {
  std::vector<LoggedEvent> events;
  for (Event& record : ReadLog()) {
    LoggedEvent event;
    event.type = record.type;
    event.category = record.category;
    event.id = record.id;
    event.source = std::move(record.source);
    event.strings = std::move(record.strings);
    event.data = std::move(record.data);
    // Only the length of the user SID is kept, as in the Windows branch; 0 means that there was
    // none.
    event.userSidLength = static_cast<DWORD>(record.sid.size());
    events.push_back(std::move(event));
  }
  return events;
}

#endif

std::vector<LoggedEvent> ReadEventsWithId(DWORD id) {
  std::vector<LoggedEvent> matching;
  // The list is this function's own copy, so matches can be moved out of it without touching the
  // recorded events. Their order is kept.
  for (LoggedEvent& event : ReadLoggedEvents()) {
    if (event.id == id) matching.push_back(std::move(event));
  }
  return matching;
}

}  // namespace vyrtest
