// COM initialisation, object creation and the shell link object, with the link files read back.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/com/lnk_reader.h"
#include "support/temp_machine.h"

namespace {

// Files in a folder (names only), to see that nothing stray is left behind.
std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form makes a folder that cannot be opened give an empty list instead of an
  // exception. Directory order is unspecified, hence the sort before lists are compared.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Widens byte by byte without decoding, so it is right for ASCII only; names with other characters
// are written as u"" literals in the tests.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Runs each test with COM initialised on the test's thread, a scratch folder and at most one link
// object, which Link() creates on first use and every later call shares.
class ComTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
  void TearDown() override {
    // The object must be released while COM is still initialised, so this comes before
    // CoUninitialize.
    if (link_ != nullptr) link_->Release();
    CoUninitialize();
  }

  // The fixture keeps the one reference that creation returns. Callers borrow the pointer and must
  // not release it, or TearDown would release an object that is already gone.
  IShellLinkA* Link() {
    if (link_ == nullptr) {
      EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                 reinterpret_cast<void**>(&link_)),
                S_OK);
    }
    return link_;
  }

  // Saves the link to path through a persist-file interface of its own.
  HRESULT Save(const std::u16string& path, BOOL remember = TRUE) {
    // This extra reference is dropped again on the way out, so saving leaves the link's reference
    // count as it was.
    IPersistFile* file = nullptr;
    HRESULT hr = Link()->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
    if (FAILED(hr)) return hr;
    hr = file->Save(path.c_str(), remember);
    file->Release();
    return hr;
  }

  vyrtest::TempMachine machine_;
  IShellLinkA* link_ = nullptr;
};

TEST(ComInit, CountsPerThreadAndKeepsTheModel) {
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  // A refused change of model does not add to the count: only the two calls above need a matching
  // CoUninitialize.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  // Another thread starts from nothing.
  HRESULT other_first = E_FAIL, other_create = E_FAIL;
  // The lambda tries to create an object before it initialises COM, which shows that the first
  // thread's initialisation does not carry over. Joining at once makes both results ready to read
  // below.
  std::thread([&] {
    IUnknown* unk = nullptr;
    other_create = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                    reinterpret_cast<void**>(&unk));
    other_first = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CoUninitialize();
  }).join();
  EXPECT_EQ(other_create, CO_E_NOTINITIALIZED);
  EXPECT_EQ(other_first, S_OK);

  CoUninitialize();
  CoUninitialize();
  CoUninitialize();  // unmatched: ignored
  // Starts non-null so that the check below proves the failed call cleared it.
  IUnknown* unk = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&unk)),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(unk, nullptr);
  EXPECT_EQ(CoInitialize(nullptr), S_OK);  // the count went back to zero
  CoUninitialize();
  // The reserved argument must be null. The refused call is not counted, so no CoUninitialize
  // follows it.
  int reserved = 0;
  EXPECT_EQ(CoInitialize(&reserved), E_INVALIDARG);
}

TEST_F(ComTest, CreateInstanceFailures) {
  const CLSID other = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  const IID unknown_iid = {0x000214F9, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};  // IShellLinkW
  struct Case {
    const char* what;
    const CLSID* clsid;
    bool outer;
    DWORD context;
    const IID* iid;
    HRESULT expected;
  } cases[] = {
      {"other class", &other, false, CLSCTX_INPROC_SERVER, &IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"local server only", &CLSID_ShellLink, false, CLSCTX_LOCAL_SERVER, &IID_IUnknown,
       REGDB_E_CLASSNOTREG},
      {"aggregation", &CLSID_ShellLink, true, CLSCTX_INPROC_SERVER, &IID_IUnknown,
       CLASS_E_NOAGGREGATION},
      {"unknown interface", &CLSID_ShellLink, false, CLSCTX_ALL, &unknown_iid, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    // A non-null start value shows that each failure clears the output. The outer object is not a
    // real one: the address of out only makes the pointer non-null, so aggregation has to be
    // refused without calling through it.
    void* out = reinterpret_cast<void*>(1);
    IUnknown* outer = c.outer ? reinterpret_cast<IUnknown*>(&out) : nullptr;
    EXPECT_EQ(CoCreateInstance(*c.clsid, outer, c.context, *c.iid, &out), c.expected) << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
  }
  // With no place to store the result the call must report E_POINTER rather than write through
  // null.
  EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
            E_POINTER);
}

TEST_F(ComTest, InterfacesShareOneIdentityAndCount) {
  IShellLinkA* link = Link();
  ASSERT_NE(link, nullptr);
  IPersistFile* file = nullptr;
  ASSERT_EQ(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
  // COM tells whether two interfaces belong to one object by comparing their IUnknown pointers, so
  // both queries must give the same address.
  IUnknown* unk_from_link = nullptr;
  IUnknown* unk_from_file = nullptr;
  ASSERT_EQ(link->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk_from_link)), S_OK);
  ASSERT_EQ(file->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk_from_file)), S_OK);
  EXPECT_EQ(unk_from_link, unk_from_file);
  IShellLinkA* back = nullptr;
  ASSERT_EQ(file->QueryInterface(IID_IShellLinkA, reinterpret_cast<void**>(&back)), S_OK);
  EXPECT_EQ(back, link);
  // A failed query must clear its output and add no reference; the counts checked below rely on
  // that.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(file->QueryInterface(GUID_NULL, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  CLSID clsid = GUID_NULL;
  EXPECT_EQ(file->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_ShellLink));

  // Creation gave 1; four queries added 4.
  EXPECT_EQ(link->AddRef(), 6u);
  // Release returns the count that is left, so each line down to 1 checks that the interfaces
  // share a single counter.
  EXPECT_EQ(link->Release(), 5u);
  EXPECT_EQ(back->Release(), 4u);
  EXPECT_EQ(unk_from_file->Release(), 3u);
  EXPECT_EQ(unk_from_link->Release(), 2u);
  EXPECT_EQ(file->Release(), 1u);  // the fixture's reference keeps it alive
}

TEST_F(ComTest, SavedLinkPointsAtTheTargetForLnkReaders) {
  const std::string target = machine_.scratch() + "/server";
  // The five bytes written here are the file_size of 5 expected from the link.
  ASSERT_TRUE(vyrtest::WriteFileText(target, "12345"));
  const std::string lnk = machine_.scratch() + "/server.lnk";
  ASSERT_EQ(Link()->SetPath(target.c_str()), S_OK);
  ASSERT_EQ(Save(Wide(lnk)), S_OK);

  const vyrtest::ParsedLink p = vyrtest::ParseLink(vyrtest::ReadFileText(lnk));
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.has_link_info);
  EXPECT_EQ(p.link_info_flags, 1u);  // VolumeIDAndLocalBasePath
  EXPECT_EQ(p.drive_type, 3u);       // fixed disk
  EXPECT_EQ(p.local_base_path, target);
  EXPECT_EQ(p.common_path_suffix, "");
  // 0x10 is the directory attribute, which must be clear for an ordinary file.
  EXPECT_EQ(p.file_attributes & 0x10, 0u);
  EXPECT_EQ(p.file_size, 5u);
  EXPECT_NE(p.write_time, 0u);
  EXPECT_EQ(p.show_command, static_cast<uint32_t>(SW_SHOWNORMAL));

  // A second opinion from an independent reader; where lnkinfo is not installed the checks above
  // stand alone.
  if (vyrtest::HaveLnkinfo()) {
    int status = -1;
    const std::string report = vyrtest::RunLnkinfo(lnk, &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_NE(report.find("Local path"), std::string::npos) << report;
    EXPECT_NE(report.find(target), std::string::npos) << report;
  }
}

// One link object is retargeted and saved three times, so each later file also shows that nothing
// of the previous target remains in it.
TEST_F(ComTest, LinkToAFolderAndLinkWithoutTarget) {
  ASSERT_EQ(Link()->SetPath(machine_.scratch().c_str()), S_OK);
  WORD hotkey = 0;
  ASSERT_EQ(Link()->SetHotkey(0x0241), S_OK);
  ASSERT_EQ(Link()->GetHotkey(&hotkey), S_OK);
  EXPECT_EQ(hotkey, 0x0241);
  ASSERT_EQ(Save(Wide(machine_.scratch() + "/dir.lnk")), S_OK);
  vyrtest::ParsedLink p =
      vyrtest::ParseLink(vyrtest::ReadFileText(machine_.scratch() + "/dir.lnk"));
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.file_attributes & 0x10, 0x10u);
  EXPECT_EQ(p.hotkey, 0x0241);

  // A target that does not exist (yet) is still recorded, with no file facts.
  ASSERT_EQ(Link()->SetPath("C:\\app\\server.exe"), S_OK);
  ASSERT_EQ(Save(Wide(machine_.scratch() + "/missing.lnk")), S_OK);
  p = vyrtest::ParseLink(vyrtest::ReadFileText(machine_.scratch() + "/missing.lnk"));
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.local_base_path, "C:\\app\\server.exe");
  // The folder saved before had its directory attribute set, so a zero here shows that old file
  // facts are dropped along with the old target.
  EXPECT_EQ(p.file_attributes, 0u);
  EXPECT_EQ(p.write_time, 0u);

  // An empty target is accepted and leaves the whole LinkInfo block out of the file, whereas a
  // null pointer is refused.
  ASSERT_EQ(Link()->SetPath(""), S_OK);
  ASSERT_EQ(Save(Wide(machine_.scratch() + "/empty.lnk")), S_OK);
  p = vyrtest::ParseLink(vyrtest::ReadFileText(machine_.scratch() + "/empty.lnk"));
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_FALSE(p.has_link_info);
  EXPECT_EQ(Link()->SetPath(nullptr), E_INVALIDARG);
}

TEST_F(ComTest, SaveIntoMissingFolderCreatesNothing) {
  ASSERT_EQ(Link()->SetPath("/bin/sh"), S_OK);
  const std::string missing = machine_.scratch() + "/no/such";
  EXPECT_EQ(Save(Wide(missing + "/x.lnk")), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  // Checks the first missing level, since a save that created parent folders would leave "no"
  // behind even if it failed later.
  EXPECT_FALSE(std::filesystem::exists(machine_.scratch() + "/no"));
  // A file where a folder should be is a missing path too.
  ASSERT_TRUE(vyrtest::WriteFileText(machine_.scratch() + "/plain", "x"));
  EXPECT_EQ(Save(Wide(machine_.scratch() + "/plain/x.lnk")),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  // Only the file made by the test may remain: neither failed save leaves a link or a temporary.
  EXPECT_EQ(FolderEntries(machine_.scratch()), std::vector<std::string>{"plain"});
}

TEST_F(ComTest, SaveReplacesWholeFilesAndLeavesNoTemporaries) {
  const std::string lnk = machine_.scratch() + "/a.lnk";
  // Old content for the save to replace. Were a shorter link written over its start, the remaining
  // x's would make ParseLink fail with "trailing bytes".
  ASSERT_TRUE(vyrtest::WriteFileText(lnk, std::string(4096, 'x')));
  ASSERT_EQ(Link()->SetPath("/bin/sh"), S_OK);
  // Fixes the mask so that the mode expected below does not depend on the caller's: 0666 without
  // 022 is 0644. The old mask is put back before the assertion, because a failing ASSERT leaves
  // the test at once and the changed mask would stay for the whole process.
  const mode_t old_mask = umask(022);
  const HRESULT hr = Save(Wide(lnk));
  umask(old_mask);
  ASSERT_EQ(hr, S_OK);
  const vyrtest::ParsedLink p = vyrtest::ParseLink(vyrtest::ReadFileText(lnk));
  ASSERT_TRUE(p.ok) << p.error;  // no tail of the old content
  struct stat st;
  ASSERT_EQ(stat(lnk.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // an ordinary new file, not a private temporary

  // A folder of the link's name is not replaced.
  ASSERT_TRUE(std::filesystem::create_directory(machine_.scratch() + "/d.lnk"));
  EXPECT_EQ(Save(Wide(machine_.scratch() + "/d.lnk")), E_ACCESSDENIED);
  EXPECT_TRUE(std::filesystem::is_directory(machine_.scratch() + "/d.lnk"));
  // A path that ends in a separator names a folder but no file, which is an invalid name; an empty
  // path counts as a path not found.
  EXPECT_EQ(Save(Wide(machine_.scratch() + "/")), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
  EXPECT_EQ(Save(u""), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(FolderEntries(machine_.scratch()), (std::vector<std::string>{"a.lnk", "d.lnk"}));
}

TEST_F(ComTest, FileNamesTakeBothSeparatorsAndUnicode) {
  ASSERT_EQ(Link()->SetPath("/bin/sh"), S_OK);
  ASSERT_TRUE(std::filesystem::create_directory(machine_.scratch() + "/sub"));
  // Only the last two separators are backslashes, so this path mixes both kinds.
  std::string backslashed = machine_.scratch() + "\\sub\\b.lnk";
  EXPECT_EQ(Save(Wide(backslashed)), S_OK);
  EXPECT_TRUE(vyrtest::ParseLink(vyrtest::ReadFileText(machine_.scratch() + "/sub/b.lnk")).ok);

  // "é" and a character outside the basic plane, as UTF-16, become UTF-8 on disk.
  const std::u16string name = Wide(machine_.scratch() + "/") + u"caf\u00e9 \U0001F600.lnk";
  EXPECT_EQ(Save(name), S_OK);
  EXPECT_TRUE(std::filesystem::exists(machine_.scratch() + "/caf\xc3\xa9 \xf0\x9f\x98\x80.lnk"));

  // A high surrogate with no low one after it, then a low one with no high one before it. Neither
  // has a UTF-8 form, so the save must refuse the name instead of writing a replacement character.
  for (const char16_t bad : {u'\xD800', u'\xDC00'}) {
    std::u16string unpaired = Wide(machine_.scratch() + "/x") + bad + u".lnk";
    EXPECT_EQ(Save(unpaired), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
  }
  EXPECT_EQ(FolderEntries(machine_.scratch()).size(), 2u);  // sub and the Unicode link
}

TEST_F(ComTest, CurrentFileAndDirtyState) {
  // Held for the whole test, so that changes made through Link() are seen through the other
  // interface of the same object.
  IPersistFile* file = nullptr;
  ASSERT_EQ(Link()->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
  EXPECT_EQ(file->IsDirty(), S_FALSE);
  // With no current file the call returns S_FALSE but still hands out an allocated text, the
  // default pattern, which the caller must free as on success.
  LPOLESTR cur = nullptr;
  EXPECT_EQ(file->GetCurFile(&cur), S_FALSE);
  EXPECT_EQ(std::u16string(cur), u"*.lnk");
  CoTaskMemFree(cur);
  EXPECT_EQ(file->Save(nullptr, TRUE), E_INVALIDARG);  // no current file yet

  ASSERT_EQ(Link()->SetPath("/bin/sh"), S_OK);
  EXPECT_EQ(file->IsDirty(), S_OK);
  const std::u16string first = Wide(machine_.scratch() + "/first.lnk");
  const std::u16string copy = Wide(machine_.scratch() + "/copy.lnk");
  ASSERT_EQ(file->Save(first.c_str(), TRUE), S_OK);
  EXPECT_EQ(file->IsDirty(), S_FALSE);
  // The new target makes the object differ from first.lnk. Saving a copy with remember FALSE must
  // change neither the dirty state nor the current file.
  ASSERT_EQ(Link()->SetPath("/bin/true"), S_OK);
  ASSERT_EQ(file->Save(copy.c_str(), FALSE), S_OK);
  EXPECT_EQ(file->IsDirty(), S_OK);  // a copy does not clean the object
  ASSERT_EQ(file->GetCurFile(&cur), S_OK);
  EXPECT_EQ(std::u16string(cur), first);
  CoTaskMemFree(cur);
  // A null name means the remembered file, and this save clears the dirty state although remember
  // is FALSE.
  ASSERT_EQ(file->Save(nullptr, FALSE), S_OK);  // to the current file
  EXPECT_EQ(file->IsDirty(), S_FALSE);
  // first.lnk was written with /bin/sh, so finding /bin/true proves that the null-name save went
  // there and not to the copy.
  EXPECT_EQ(
      vyrtest::ParseLink(vyrtest::ReadFileText(machine_.scratch() + "/first.lnk")).local_base_path,
      "/bin/true");
  file->Release();
}

TEST_F(ComTest, GetPathAndUnimplementedMethods) {
  // Eight bytes hold seven characters and the zero, which is why "/usr/bin/env" comes back as
  // "/usr/bi". The initial text shows that an unset path still writes an empty string.
  char buf[8] = "unset";
  EXPECT_EQ(Link()->GetPath(buf, sizeof buf, nullptr, 0), S_FALSE);
  EXPECT_STREQ(buf, "");
  ASSERT_EQ(Link()->SetPath("/usr/bin/env"), S_OK);
  EXPECT_EQ(Link()->GetPath(buf, sizeof buf, nullptr, 0), S_OK);
  EXPECT_STREQ(buf, "/usr/bi");  // cut to the buffer, terminated
  // A size of zero leaves no room even for the terminating zero, so it is an error and not a
  // truncation.
  EXPECT_EQ(Link()->GetPath(buf, 0, nullptr, 0), E_INVALIDARG);
  int show = 0;
  EXPECT_EQ(Link()->GetShowCmd(&show), S_OK);
  EXPECT_EQ(show, SW_SHOWNORMAL);
  // These setters must report that they store nothing, so a caller does not take the setting as
  // saved.
  EXPECT_EQ(Link()->SetArguments("-x"), E_NOTIMPL);
  EXPECT_EQ(Link()->SetDescription("d"), E_NOTIMPL);
  EXPECT_EQ(Link()->SetWorkingDirectory("/"), E_NOTIMPL);
  EXPECT_EQ(Link()->Resolve(nullptr, 0), E_NOTIMPL);
}

}  // namespace
