// The Task Scheduler 2.0 COM interfaces the sign-in entry calls, declared
// here rather than taken from the SDK: only these, each with its methods up
// to the last one we call, in the order the published taskschd.h gives them
// (a COM interface is its vtable, so the order is the ABI). Methods we never
// call keep their slot with a loose parameter type.
//
// A task is registered from its XML form (ITaskFolder::RegisterTask), which
// spares the dozen definition interfaces the other way needs.
#pragma once

#include <oaidl.h>
#include <windows.h>

namespace tavrin::autostart::taskschd {

// {0F87369F-A4E5-4CFC-BD3E-73E6154572DD}
inline constexpr CLSID kTaskScheduler = {
    0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};
// {2FABA4C7-4DA9-4013-9697-20CC3FD40F85}
inline constexpr IID kITaskService = {
    0x2faba4c7, 0x4da9, 0x4013, {0x96, 0x97, 0x20, 0xcc, 0x3f, 0xd4, 0x0f, 0x85}};

// TASK_CREATE_OR_UPDATE
inline constexpr LONG kCreateOrUpdate = 6;
// TASK_LOGON_INTERACTIVE_TOKEN: the task runs in the user's own session,
// with the token of the signed-in user; no password is kept.
inline constexpr int kLogonInteractiveToken = 3;

// Only released: a task we registered or found.
struct IRegisteredTask : IDispatch {};

// {8CFAC062-A080-4C15-9A88-AA7C2AF80DFC}
struct ITaskFolder : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Path(BSTR* path) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder** folder) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFolders(LONG flags, void** folders) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateFolder(BSTR name, VARIANT sddl, ITaskFolder** folder) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteFolder(BSTR name, LONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTask(BSTR path, IRegisteredTask** task) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTasks(LONG flags, void** tasks) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteTask(BSTR name, LONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegisterTask(BSTR path, BSTR xml, LONG flags, VARIANT user,
                                                 VARIANT password, int logonType, VARIANT sddl,
                                                 IRegisteredTask** task) = 0;
};

// {2FABA4C7-4DA9-4013-9697-20CC3FD40F85}
struct ITaskService : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder** folder) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRunningTasks(LONG flags, void** tasks) = 0;
  virtual HRESULT STDMETHODCALLTYPE NewTask(DWORD flags, void** definition) = 0;
  virtual HRESULT STDMETHODCALLTYPE Connect(VARIANT server, VARIANT user, VARIANT domain,
                                            VARIANT password) = 0;
};

}  // namespace tavrin::autostart::taskschd
