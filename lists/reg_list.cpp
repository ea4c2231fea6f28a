// reg_list.cpp: CVyrRegList, the registered or running tasks of one group.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "VyrWin32Functions.h"
#include "VyrWin32Util.h"
#include "registry/key_walk.h"
#include "registry/owned_key.h"
#include "registry/product_tree.h"
#include "registry/text_helpers.h"

namespace {

const char kEmpty[] = "";

// Task names are at most 63 characters; a longer one ends the enumeration with
// ERROR_MORE_DATA.
const DWORD kNameBuffer = 64;

// A task's startup order counts from 1. 256 is accepted too: it has always been the top of
// the range that registration tools offer. It does not fit the packed block's one-byte
// field, where it is written as 255; in the list itself it stays 256, so that such a task
// sorts after every other and is started last instead of first.
const DWORD kHighestStartupOrder = 256;

void PrintLine(const char* line) { std::puts(line); }

}  // namespace

CVyrRegList::CVyrRegList() : CVyrRegList(std::string(), std::string()) {}

CVyrRegList::CVyrRegList(const std::string& groupName) : CVyrRegList(groupName, std::string()) {}

CVyrRegList::CVyrRegList(const std::string& groupName, const std::string& version)
    : m_runList(0), m_listKey(VYR_NO_KEY), m_itemCount(0), m_startOrders(), m_maxStartupOrder(0) {
  m_registry.ResolveGroup(groupName, version);
}

CVyrRegList::~CVyrRegList() { vyr_reg::CloseField(m_listKey); }

int CVyrRegList::OpenList(int running) {
  // The list's key: the group's RunningTasks or RegisteredTasks.
  const std::string groupKey = m_registry.GroupKeyName();
  m_listKeyPath =
      running != 0 ? vyr_tree::RunningTasksPath(groupKey) : vyr_tree::RegisteredTasksPath(groupKey);

  // What an earlier call read goes.
  for (DWORD i = 0; i < m_itemCount; ++i) {
    m_itemNames[i].clear();
    m_startOrders[i] = 0;
  }
  m_itemCount = 0;
  m_maxStartupOrder = 0;
  m_runList = running != 0 ? 1 : 0;

  // The key is opened afresh, in place of an earlier one.
  vyr_reg::CloseField(m_listKey);
  m_listKey = m_registry.OpenRegKey(HKEY_LOCAL_MACHINE, m_listKeyPath.c_str(), KEY_READ, 1);
  return m_listKey != VYR_NO_KEY ? 1 : 0;
}

int CVyrRegList::GetList(int running) {
  if (!OpenList(running)) return 0;

  // Each subkey is an entry, up to the list's capacity. A failed walk keeps what it read.
  vyr_reg::WalkSubkeys(m_listKey, kNameBuffer, [this](const char* name) {
    // A registered task counts with its startup order in range; a running one always.
    DWORD order = 0;
    if (m_runList == 0) {
      CVyrTaskReg task(m_registry.GroupName(), m_registry.HarvelVersion());
      task.UseTaskName(name, 1);
      task.ReadReg(1);
      order = task.GetStartupOrder();
      if (order == 0 || order > kHighestStartupOrder) return true;
    }

    m_itemNames[m_itemCount] = name;
    m_startOrders[m_itemCount] = static_cast<WORD>(order);
    ++m_itemCount;
    if (order > m_maxStartupOrder) m_maxStartupOrder = order;
    return m_itemCount < kCapacity;
  });
  return 1;
}

int CVyrRegList::GetRegList() { return GetList(0); }

int CVyrRegList::GetRunList() { return GetList(1); }

int CVyrRegList::IsInList(const std::string& name) const {
  if (name.empty()) return 0;
  for (DWORD i = 0; i < m_itemCount; ++i) {
    if (vyr_text::EqualNoCase(m_itemNames[i], name)) return 1;
  }
  return 0;
}

int CVyrRegList::CheckList() {
  if (m_runList == 0) return 0;
  for (DWORD i = 0; i < m_itemCount; ++i) {
    if (m_itemNames[i].empty()) continue;
    // Looked up in the list's own version: the entry is the one this list read, and the key a
    // finished task leaves behind is removed from there. A launch writes its entry whole in one
    // transaction, so an entry without a process id names no process: it is not running.
    CVyrTaskRun task(m_registry.GroupName(), m_registry.HarvelVersion());
    if (task.UseTaskName(m_itemNames[i].c_str(), 1, 0) == 0) {
      m_itemNames[i].clear();
    } else if (task.ReadReg(0) != 0 && task.IsRunning() == 0 && task.RemoveTask() == 1) {
      m_itemNames[i].clear();
    }
  }
  return 1;
}

int CVyrRegList::DelEntriesFromReg() {
  if (m_listKey == VYR_NO_KEY) return 0;
  for (DWORD i = 0; i < m_itemCount; ++i) {
    if (m_itemNames[i].empty()) continue;
    if (RegDeleteKeyA(m_listKey, m_itemNames[i].c_str()) != ERROR_SUCCESS) return 0;
  }
  return 1;
}

DWORD CVyrRegList::GetItemCount() const { return m_itemCount; }

DWORD CVyrRegList::GetMaxStartupNum() const { return m_maxStartupOrder; }

const char* CVyrRegList::GetItem(DWORD i) const {
  if (i == 0 || i > m_itemCount) return kEmpty;
  return m_itemNames[i - 1].c_str();
}

const char* CVyrRegList::GetItemByStartupOrder(DWORD n) const {
  if (m_itemCount == 0 || n == 0 || n > m_itemCount) return kEmpty;
  // Places follow the start orders; entries with equal orders take consecutive places in
  // list order, so that walking the places 1 to the count gives every entry once. Only the
  // n-th place is needed: a selection by (order, position) rather than a sort, so that a walk
  // of every place costs a pass per place instead of a sort per place.
  std::pair<WORD, DWORD> places[kCapacity];
  for (DWORD i = 0; i < m_itemCount; ++i) places[i] = {m_startOrders[i], i};
  std::nth_element(places, places + (n - 1), places + m_itemCount);
  return m_itemNames[places[n - 1].second].c_str();
}

void CVyrRegList::Dump(VyrDumpCallback callback) {
  m_registry.Dump(callback);
  if (callback == nullptr) callback = PrintLine;
  char line[128];
  std::snprintf(line, sizeof line, "\nNumber of SubKeys read = %d", static_cast<int>(m_itemCount));
  callback(line);
  for (DWORD i = 0; i < m_itemCount; ++i) {
    std::snprintf(line, sizeof line, "%3d) %20.20s StartOrder=%d", static_cast<int>(i + 1),
                  m_itemNames[i].c_str(), static_cast<int>(m_startOrders[i]));
    callback(line);
  }
}
