// Modules: LoadLibraryExA / GetProcAddress / FreeLibrary, and a module's DllMain called as
// the Windows loader calls it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <string>
#include <thread>

#include "support/temp_machine.h"

namespace {

// Loads real module files and judges them by the trail their DllMain and static objects leave in
// the environment variable VYR_DLLMAIN_LOG. Module and test share one process, so Log() can read
// the entries at any point, even after the unload; it gives an empty string when the variable is
// unset or does not fit the buffer. The fixture deletes the variable before each test, and several
// tests compare the whole text, so the order of entries matters. The last test loads nothing and
// checks GetVersionExA.
std::string Log() {
  char buf[8192];
  DWORD n = GetEnvironmentVariableA("VYR_DLLMAIN_LOG", buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

// A failed lookup comes back as a null F, so test the result before calling it where the name may
// be absent.
template <class F>
F Proc(HMODULE m, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// Each test starts with an empty log (the tests may also share one process).
class Module : public ::testing::Test {
 protected:
  void SetUp() override { SetEnvironmentVariableA("VYR_DLLMAIN_LOG", nullptr); }
};

using Remember = void (*)(uintptr_t);
using Instance = HINSTANCE (*)();

TEST_F(Module, LoadAttachesAfterStaticsAndFreeDetachesBeforeThem) {
  HMODULE m = LoadLibraryExA(VYR_MODULE_A, nullptr, 0);
  ASSERT_NE(m, nullptr) << GetLastError();
  // Exact equality needs the module to be unloaded beforehand: a load that only raises the count
  // logs nothing. That is why tests free what they load.
  EXPECT_EQ(Log(), "A:ctor;A:attach-dynamic;");
  // DllMain got the module's own handle.
  auto instance = Proc<Instance>(m, "ModuleInstance");
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance(), m);
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(Log(), "A:ctor;A:attach-dynamic;A:detach-free;A:dtor;");
}

TEST_F(Module, ThreadThatUsedTlsGetsThreadDetach) {
  HMODULE m = LoadLibraryExA(VYR_MODULE_A, nullptr, 0);
  ASSERT_NE(m, nullptr);
  auto remember = Proc<Remember>(m, "RememberOnThread");
  ASSERT_NE(remember, nullptr);
  // The detach entry is written as the thread ends, so the join must come before the log is read.
  // The 42 is read back from the thread's slot inside DllMain.
  std::thread([&] { remember(42); }).join();
  EXPECT_EQ(Log(), "A:ctor;A:attach-dynamic;A:thread-detach=42;");
  FreeLibrary(m);
}

TEST_F(Module, EachModuleHasItsOwnEntryPoint) {
  HMODULE a = LoadLibraryExA(VYR_MODULE_A, nullptr, 0);
  HMODULE b = LoadLibraryExA(VYR_MODULE_B, nullptr, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(Proc<Instance>(a, "ModuleInstance")(), a);
  EXPECT_EQ(Proc<Instance>(b, "ModuleInstance")(), b);
  auto remember_a = Proc<Remember>(a, "RememberOnThread");
  auto remember_b = Proc<Remember>(b, "RememberOnThread");
  // One thread stores in both modules, so its end must reach both DllMains, each finding its own
  // value. The order between modules is left open, hence the searches instead of a full
  // comparison.
  std::thread([&] {
    remember_a(1);
    remember_b(2);
  }).join();
  std::string log = Log();
  EXPECT_NE(log.find("A:thread-detach=1;"), std::string::npos) << log;
  EXPECT_NE(log.find("B:thread-detach=2;"), std::string::npos) << log;
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_TRUE(FreeLibrary(b));
  log = Log();
  EXPECT_NE(log.find("A:detach-free;"), std::string::npos) << log;
  EXPECT_NE(log.find("B:detach-free;"), std::string::npos) << log;
}

TEST_F(Module, RefusedAttachFailsTheLoad) {
  testing::internal::CaptureStderr();
  SetLastError(0);
  HMODULE m = LoadLibraryExA(VYR_MODULE_REFUSE, nullptr, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
  EXPECT_NE(err.find("DllMain refused DLL_PROCESS_ATTACH"), std::string::npos) << err;
  // As on Win32, the refused module is told of its unload and goes.
  EXPECT_EQ(Log(), "R:ctor;R:attach-dynamic;R:detach-free;R:dtor;");
}

TEST_F(Module, LoadsAreCounted) {
  HMODULE m1 = LoadLibraryExA(VYR_MODULE_A, nullptr, 0);
  HMODULE m2 = LoadLibraryA(VYR_MODULE_A);
  ASSERT_NE(m1, nullptr);
  EXPECT_EQ(m1, m2);
  EXPECT_TRUE(FreeLibrary(m1));
  // Two loads, one free: the count goes from 2 to 1, so DllMain must not have run. "detach"
  // matches the thread, free and exit entries alike.
  EXPECT_EQ(Log().find("detach"), std::string::npos);
  EXPECT_NE(Proc<Instance>(m2, "ModuleInstance"), nullptr);
  EXPECT_TRUE(FreeLibrary(m2));
  EXPECT_NE(Log().find("A:detach-free;"), std::string::npos);
  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(m2));
}

TEST_F(Module, ProcessExitDetaches) {
  // The block runs in a child process, whose environment is lost when it ends, so the module is
  // told to echo its entries to standard error for the pattern to match. A failed load leaves with
  // 3 through _exit, which cannot pass for the expected 0. The normal exit(0) runs the detach and
  // the static destructors.
  EXPECT_EXIT(
      {
        setenv("VYR_DLLMAIN_STDERR", "1", 1);
        if (LoadLibraryExA(VYR_MODULE_A, nullptr, 0) == nullptr) _exit(3);
        exit(0);
      },
      testing::ExitedWithCode(0), "A:attach-dynamic;A:detach-exit;A:dtor;");
}

TEST_F(Module, BackslashPathAndDefaultExtension) {
  vyrtest::TempMachine machine;
  std::string copy = machine.scratch() + "/plugin.dll";
  ASSERT_TRUE(vyrtest::WriteFileText(copy, vyrtest::ReadFileText(VYR_MODULE_A)));
  std::string win = machine.scratch() + "\\plugin";  // ".dll" is implied
  HMODULE m = LoadLibraryExA(win.c_str(), nullptr, 0);
  ASSERT_NE(m, nullptr) << GetLastError();
  EXPECT_TRUE(FreeLibrary(m));
}

TEST_F(Module, LoadAndLookupErrors) {
  vyrtest::TempMachine machine;
  std::string text = machine.scratch() + "/notamodule.dll";
  ASSERT_TRUE(vyrtest::WriteFileText(text, "just text"));
  struct Case {
    std::string path;
    DWORD error;
  } cases[] = {
      {machine.scratch() + "/missing.dll", ERROR_MOD_NOT_FOUND},
      {"vyr_no_such_module_anywhere.dll", ERROR_MOD_NOT_FOUND},
      {text, ERROR_BAD_EXE_FORMAT},
  };
  for (const Case& c : cases) {
    // Reset for each case, so that a code left by the previous one cannot pass for this one.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExA(c.path.c_str(), nullptr, 0), nullptr) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }

  HMODULE m = LoadLibraryExA(VYR_MODULE_A, nullptr, 0);
  ASSERT_NE(m, nullptr);
  // Missing names, and names the module only reaches through its dependencies.
  for (const char* name : {"NoSuchFunction", "malloc", "TlsAlloc"}) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(m, name), nullptr) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND)) << name;
  }
  FreeLibrary(m);
}

TEST_F(Module, VersionIsNt) {
  OSVERSIONINFOA v = {};
  v.dwOSVersionInfoSize = sizeof v;
  // Five DWORDs and 128 characters: 5 * 4 + 128 = 148. Callers state this size to say which
  // structure they pass; 100, tried below, fits neither form.
  ASSERT_EQ(sizeof v, 148u);
  ASSERT_TRUE(GetVersionExA(&v));
  EXPECT_EQ(v.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  EXPECT_GE(v.dwMajorVersion, 5u);
  OSVERSIONINFOEXA ex = {};
  ex.dwOSVersionInfoSize = sizeof ex;
  EXPECT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex)));
  EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
  v.dwOSVersionInfoSize = 100;
  SetLastError(0);
  EXPECT_FALSE(GetVersionExA(&v));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
