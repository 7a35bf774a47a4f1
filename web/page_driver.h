// The driver of the web page: the functions that the page's worker calls in
// the WebAssembly module. The page copies a file's bytes into the input
// room, converts or reads them, and copies the outputs out before the next
// call, which reuses every buffer. Strings are NUL-terminated UTF-8.
#ifndef TRACKLOOM_WEB_PAGE_DRIVER_H_
#define TRACKLOOM_WEB_PAGE_DRIVER_H_

#include <cstddef>
#include <cstdint>

extern "C" {

/// The largest input that the page reads (the readers' limit, 8 MiB). A
/// larger file is refused from its size alone: trackloom_convert and
/// trackloom_read are called with its size and an input room never filled.
std::size_t trackloom_input_limit();

/// Room for an input of `size` bytes, which the page fills before it calls
/// trackloom_convert or trackloom_read; nullptr when the memory cannot be had
/// or `size` is over the limit. Valid until the next call of any function here.
std::uint8_t* trackloom_input(std::size_t size);

/// Converts the DSK or AIM file of `size` bytes in the input room, called
/// `name` (a file name without folders): its extension decides which, as for
/// trackloom. Returns 0 with the HFE file as the output, or -1 with
/// trackloom_message() saying why in the converter's words ("Incorrect input
/// file name", "Filename extension cannot be null", "Incorrect file size",
/// "Out of memory").
int trackloom_convert(const char* name, std::size_t size);

/// Reads the HFE file of `size` bytes in the input room, called `name`, into
/// its DSK. Returns trackloom-read's exit status for it: 0 every sector good,
/// 1 some damaged, both with the DSK as the output; 2 refused, with
/// trackloom_message() saying why in the reader's words (what it prints
/// after "NAME: ").
int trackloom_read(const char* name, std::size_t size);

/// The output of the last call that gave one: its bytes, their number, and
/// its file name ("disk.dsk" gives "disk.hfe", "disk.hfe" gives "disk.dsk").
const std::uint8_t* trackloom_output();
std::size_t trackloom_output_size();
const char* trackloom_output_name();

/// Why the last call failed, or "".
const char* trackloom_message();

/// After trackloom_read: the lines that trackloom-read prints for the file
/// when run in its folder without options (every damaged sector, then
/// "NAME: G of 3360 sectors good, written to NAME.dsk"), and the text that
/// --map adds before them ("NAME:\n", the map and its legend).
const char* trackloom_report();
const char* trackloom_map();

/// After trackloom_read: the kind of damage of each of the 3360 sectors, in
/// the order of the map (cylinder, side, sector), and the number good.
const std::uint8_t* trackloom_sector_damage();
std::size_t trackloom_good_sectors();

/// The kinds of damage, kind 0 being good: their number, and each one's
/// letter on the map and words in the report.
std::size_t trackloom_damage_kinds();
char trackloom_damage_letter(std::size_t kind);
const char* trackloom_damage_message(std::size_t kind);

}  // extern "C"

#endif  // TRACKLOOM_WEB_PAGE_DRIVER_H_
