// The program's messages and a reader that has gone away. Where standard
// output is a pipe whose reader has closed it (`trackloom … | head`), the
// system would end the program at its next message, after the conversion
// it reports on is done; console_posix.cc keeps it running, and Windows has
// no such signal (console_windows.cc).
#ifndef TRACKLOOM_PLATFORM_CONSOLE_H_
#define TRACKLOOM_PLATFORM_CONSOLE_H_

/// Lets a message that nobody reads any more fail quietly instead of ending
/// the program, so that the exit status still tells how the run went.
void KeepRunningWhenOutputCloses();

#endif  // TRACKLOOM_PLATFORM_CONSOLE_H_
