// Names between the code page of the process, in which a Windows program
// gets its command line and gives its names (UTF-8, by the manifest), and
// the UTF-16 of the system's W calls. For the Windows sources of platform/
// only.
#ifndef TRACKLOOM_PLATFORM_CODE_PAGE_WINDOWS_H_
#define TRACKLOOM_PLATFORM_CODE_PAGE_WINDOWS_H_

#include <string>

/// `text`, in the code page of the process, as UTF-16.
std::wstring Wide(const std::string& text);

/// The UTF-16 string `text`, ended by a zero, in the code page of the process.
std::string Narrow(const wchar_t* text);

#endif  // TRACKLOOM_PLATFORM_CODE_PAGE_WINDOWS_H_
