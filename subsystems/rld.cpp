// rld.cpp: CVyrRld, one registered record-load file and the check of its dependencies.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "VyrWin32Util.h"
#include "registry/owned_key.h"
#include "registry/product_tree.h"
#include "registry/text_helpers.h"
#include "v40.h"

namespace {

const char kEmpty[] = "";

std::string Trimmed(const std::string& text) {
  const char* const blanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool PathExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

CVyrRld::CVyrRld() : CVyrRld(std::string(), std::string()) {}

CVyrRld::CVyrRld(const std::string& name) : CVyrRld(name, std::string()) {}

CVyrRld::CVyrRld(const std::string& name, const std::string& version)
    : m_key(VYR_NO_KEY), m_recommended(0) {
  // The registered files belong to the version, so their key stands in for a group.
  m_registry.ResolveGroup(vyr_tree::kRecloadFiles, version);
  UseRldName(name);
}

CVyrRld::~CVyrRld() { vyr_reg::CloseField(m_key); }

int CVyrRld::UseRldName(const std::string& name) {
  if (name.empty()) return 0;
  // A name that does not open leaves the record bound to what it was bound to.
  const std::string path = vyr_tree::SubkeyPath(m_registry.GroupKeyName(), name);
  vyr_reg::Key key(m_registry.OpenRegKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, 1));
  if (!key.IsOpen()) return 0;
  vyr_reg::Adopt(m_key, std::move(key));
  m_name = name;
  return 1;
}

int CVyrRld::ReadReg() {
  if (m_key == VYR_NO_KEY) return 1;
  using namespace vyr_tree;
  m_registry.ReadValue(m_key, kDescriptionValue, m_description, 0, 0);
  // The list reader appends; a missing value leaves its field as it was.
  m_registry.ReadValue(m_key, kDependListValue, m_dependencies, 0);
  DWORD recommended = m_recommended;
  if (m_registry.ReadValue(m_key, kRecommendedValue, recommended, 0) == 1) {
    m_recommended = recommended;
  }
  return 1;
}

int CVyrRld::CheckDependentRld(const std::string& name) {
  // The dependencies are looked for in the folder HARVELETC names; without it nothing can be.
  const char* etc = v40_getenv(vyr_tree::kEtcVariable);
  if (etc == nullptr) return 0;
  const std::string folder = std::string(etc) + "\\";

  // The file's own registration, in the default version, gives its dependencies.
  CVyrRld entry(name, "");
  if (entry.GetRldName() == nullptr) return 0;
  entry.ReadReg();

  // Every dependency named (blank lines aside) must be there as <folder><name>.rld.
  for (DWORD i = 1; i <= entry.GetDependendRldCount(); ++i) {
    const std::string dependency = Trimmed(entry.GetDependendRldName(i));
    if (dependency.empty()) continue;
    if (!PathExists(folder + dependency + ".rld")) return 0;
  }
  return 1;
}

void CVyrRld::Dump(VyrDumpCallback callback) {
  m_registry.Dump(callback);
  vyr_text::Emit(callback, "\nEntry Type        = Rld");
  vyr_text::Emit(callback, vyr_text::Line("Recload file name = %s", m_name.c_str()));
  vyr_text::Emit(callback, vyr_text::Line("Description       = %s", m_description.c_str()));
  vyr_text::Emit(callback,
                 vyr_text::Line("Recommended       = %s", m_recommended != 0 ? "TRUE" : "FALSE"));
  vyr_text::Emit(callback, vyr_text::Line("\nDependend list has %d elements",
                                          static_cast<int>(m_dependencies.size())));
  int number = 0;
  for (const std::string& dependency : m_dependencies) {
    vyr_text::Emit(callback, vyr_text::Line("%2d) %s", ++number, dependency.c_str()));
  }
}

const char* CVyrRld::GetRldName() const { return m_name.empty() ? nullptr : m_name.c_str(); }
const char* CVyrRld::GetDescription() const { return m_description.c_str(); }
int CVyrRld::IsRecommended() const { return static_cast<int>(m_recommended); }
DWORD CVyrRld::GetDependendRldCount() const { return static_cast<DWORD>(m_dependencies.size()); }
const char* CVyrRld::GetDependendRldName(DWORD i) const {
  if (i == 0 || i > m_dependencies.size()) return kEmpty;
  return m_dependencies[i - 1].c_str();
}
