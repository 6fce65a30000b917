// Where the image goes, so that it appears whole or not at all.
//
// A regular file (or a name that holds nothing yet) is never written in
// place: the image goes to a temporary file in the same folder and gets the
// final name only when its last byte is out. Until then a file already at the
// name keeps its bytes. Everything below works relative to a descriptor held
// on that folder from the start, so a folder renamed during the run takes the
// temporary, the image and the clean-up with it, and nothing is left behind
// under the old path.
//
// What holds for each kind of temporary, for a process ended at any moment,
// even by SIGKILL:
// - unnamed (O_TMPFILE, where the file system has it), no file at the name:
//   at the end the temporary is linked straight to the image's name, so the
//   folder holds either nothing new or the whole image, never a temporary;
// - unnamed, a file being replaced (or one that took the name during the
//   run): at the end the temporary is linked as a hidden ".NAME.XXXXXX" and
//   renamed over the name; only a SIGKILL between that link and the rename
//   (two system calls) leaves the hidden file;
// - named (file systems without O_TMPFILE): the temporary is the hidden
//   ".NAME.XXXXXX" from the start; a SIGKILL leaves it there.
// A hidden temporary is held under an exclusive flock while the run has it
// open, so that a later run can tell one a killed run left (free to lock)
// from one a live run is writing (app/tile_set.h, claim_tile_folder).
// Every other way to end leaves nothing: a failed run discards the temporary,
// and a catchable signal whose default action ends the process (SIGINT,
// SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
// SIGVTALRM, SIGPROF, the real-time signals and the others) removes every
// hidden temporary of every live output, releases space reserved in a file
// written in place, and then ends the process by that signal. A signal
// ignored by whoever started the run, or caught by a handler of its own,
// is left alone. SIGXFSZ (a file-size limit) is ignored while any output is
// live, written in place or not, so that a write past the limit fails with
// EFBIG and the run can report it instead of dying with the temporary in
// place. A stop that arrives while the image takes its name (the rename, or
// the link straight to the name) comes too late and is dropped: the run is
// complete.
//
// Right before the image takes its name, the file at the name is checked
// again as at the start: one that was put there during the run and is not an
// image of the output's format, or the file that was there from the start if
// it was written over meanwhile and is no image any more, is not replaced
// (the commit fails with OutputFailure::not_an_image); nor is anything but a
// regular file that took the name meanwhile (a symbolic link, a FIFO, a
// device: not_an_image, or block_device; a folder: EISDIR).
//
// A new image gets the permission bits a plain create would give it (0666
// less the umask); a replaced one keeps the bits and, where allowed, the owner
// of the file it replaces. A symbolic link at the name stays; the file it
// points to is the one replaced. Names that are not regular files (a device, a
// FIFO, /dev/stdout on a pipe), and a regular file that is standard output
// itself, are opened and written directly; space reserved in such a file is
// released again when the run fails or is stopped, so it keeps only what was
// written.
//
// Other hard links to a replaced image keep its old content: the new image is
// a new file under the name given.
//
// Several outputs may be live at once (an image and its sidecar, a set of
// tiles): each has its own temporary, and the signal handler knows them all.
//
// Offers:
// - ImageOutput: the open destination (its descriptor, for the image bytes)
//   and, after a failure, why (failure, error);
// - check_existing_image: whether a file at the name may be replaced by an
//   image of a format (the format record decides what it recognises);
// - open_image_output, reserve_image_space, commit_image_output,
//   discard_image_output: the destination's life, from the point where the
//   run opens the image to "Done!" or to the end of a failed run;
// - image_is_descriptor: whether the image is a given stream (standard
//   output); image_written_in_place: whether a name is written in place;
// - output_place: where a name puts its file, to tell two outputs of a run
//   that are one file;
// - hidden_temporary_base, is_hidden_temporary: the names of the hidden
//   temporaries, for a run that removes what a killed one left;
// - park_image_output, commit_image_outputs: many files (a tile set, an
//   image and its sidecar) given their names together, all or nothing
//   (app/output_set.h is how the run uses them).
// - StopHandlersHeld: the signal handlers kept in place across outputs
//   that come and go, so that a run sets them up once.
// Nothing here writes a message; the run names the failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

#include "raster/formats/image_format.h"

enum class ImageKind {
    none,               // nothing open
    direct,             // written in place: a device, a FIFO, standard output
    unnamed_temporary,  // O_TMPFILE in the final folder, linked at the end
    named_temporary,    // ".NAME.XXXXXX" in the final folder, renamed at the end
};

// Why the last call on an output failed.
enum class OutputFailure {
    none,
    system_call,   // `error` holds errno
    not_an_image,  // at commit: a file that is not an image is now at the name
    block_device,  // at commit: a block device is now at the name
};

// The signal handler's record of one live output (image_output.cpp).
struct PendingOutput;

struct ImageOutput {
    int fd = -1;
    ImageKind kind = ImageKind::none;
    std::string given_name;      // the name as given, by which the format judges a file there
    std::string final_path;      // the file the image becomes: the name, or what its links lead to
    int folder_fd = -1;          // final_path's folder, for every step after the open
    std::string base;            // final_path's name in that folder
    std::string temporary_name;  // the hidden temporary in that folder, or empty
    mode_t mode = 0;             // bits given to a replaced file's successor
    bool replaces = false;       // a regular file is at final_path
    int replaced_fd = -1;        // held on that file, so that no other file can take its inode
    bool reserved = false;       // space was reserved for the image
    OutputFailure failure = OutputFailure::none;
    int error = 0;
    // Free bytes in the destination's file system, measured by
    // discard_image_output once the temporary is gone; -1 when unknown or
    // the destination is not a file on a file system.
    std::int64_t free_bytes = -1;
    // The image's format, when the caller gives it: a file put at the name
    // during the run is then replaced only when the format recognises it.
    const ImageFormat* format = nullptr;
    std::unique_ptr<PendingOutput> pending;

    ImageOutput();
    ImageOutput(const ImageOutput&) = delete;
    ImageOutput& operator=(const ImageOutput&) = delete;
    // Whatever was not committed is discarded.
    ~ImageOutput();
};

enum class ExistingImage {
    replaceable,   // nothing there, an empty file, an image of the format, or not a regular file
    not_an_image,  // a non-empty regular file that the format does not recognise
    block_device,  // a block device (a disk, a loop device): never written
    unreadable,    // a regular file whose first or last bytes cannot be read (errno tells why)
};

// What is at `name` now, following symbolic links, for an image of `format`.
ExistingImage check_existing_image(const char* name, const ImageFormat& format);

// Whether open_image_output writes `name` in place rather than replacing
// it: a device, a FIFO, a socket (links followed), or the file that is
// standard output, empty as "> file" leaves it.
bool image_written_in_place(const char* name);

// Where an output named `name` takes its name: the folder its symbolic links
// lead to (its device and inode) and the entry in it, whether or not a file
// is there yet. Two names with the same place are one file for the run:
// the second rename would take the first one's file. False when the folder
// cannot be found.
struct OutputPlace {
    dev_t folder_device = 0;
    ino_t folder_inode = 0;
    std::string base;
    bool operator==(const OutputPlace& o) const {
        return folder_device == o.folder_device && folder_inode == o.folder_inode && base == o.base;
    }
    bool operator<(const OutputPlace& o) const {
        if (folder_device != o.folder_device) return folder_device < o.folder_device;
        if (folder_inode != o.folder_inode) return folder_inode < o.folder_inode;
        return base < o.base;
    }
};
bool output_place(const std::string& name, OutputPlace& place);

// The hidden temporaries of a file named `base` in its folder are
// ".CUT.XXXXXX": CUT is `base` shortened so that the whole name fits a
// directory entry, XXXXXX six letters or digits. hidden_temporary_base
// gives CUT; is_hidden_temporary tells whether a folder's entry has that
// shape, and its CUT. Each is held under an exclusive flock while the
// process that made it has it open.
std::string hidden_temporary_base(const std::string& base);
bool is_hidden_temporary(const std::string& entry, std::string& cut_base);

// Opens the image's destination for `name`. False, with nothing created or
// changed and `error` set, when it cannot be opened (a missing or unwritable
// folder, a directory of that name, a link that leads nowhere). `allow_unnamed`
// false skips the unnamed temporary, as on a file system that refuses one.
bool open_image_output(const char* name, ImageOutput& image, bool allow_unnamed = true);

// Reserves `size` bytes for the image where its file system can, so that a
// full disk shows before the pass rather than at its end. False, with `error`
// set, only when the reservation found the space missing or beyond a limit
// (ENOSPC, EDQUOT, EFBIG); a file system or destination that cannot reserve
// is no failure, and the writes then allocate as they go.
bool reserve_image_space(ImageOutput& image, std::uint64_t size);

// True when the image's file is the same open file as descriptor `fd` (same
// device and inode), other than a character device such as /dev/null, or
// when `fd` is the file the image will replace.
bool image_is_descriptor(const ImageOutput& image, int fd);

// Closes the image and gives it its final name. False after a failure (the
// close, the link or rename, or a file that is no image now at the name),
// with everything discarded as by discard_image_output and `failure` set.
bool commit_image_output(ImageOutput& image);

// Closes the image's descriptor before the end of the run, as a tile set
// does with each finished tile, keeping it on disk under a hidden name (an
// unnamed temporary is given one first) until it is committed; the output
// then holds only its folder's descriptor. False after a failure, with
// everything discarded.
bool park_image_output(ImageOutput& image);

// Commits several images together, all or nothing: each is parked, then
// all are given their names with the signals held back. Each file at a name
// is checked again as commit_image_output does, and kept under a hidden name
// until every image has its place; should a check or a rename fail, the
// images placed before it are taken away again and every earlier file put
// back, so the folders are as they were before the run. False after a
// failure (`failure` and `error` of the image that failed), with everything
// discarded. A process killed outright (SIGKILL) in the middle of the
// renames can leave part of the set, and the hidden names of files kept.
bool commit_image_outputs(ImageOutput* const* images, std::size_t count);

// While one lives, the signal handlers stay in place (and with no output
// live, a signal just ends the process by its default action, as it would
// without them), so that a run that checks each tile's name with a trial
// open and then writes the set installs them once rather than once for the
// checks and again for the set. SIGXFSZ is still ignored only while an
// output is live. Holds nest.
struct StopHandlersHeld {
    StopHandlersHeld();
    ~StopHandlersHeld();
    StopHandlersHeld(const StopHandlersHeld&) = delete;
    StopHandlersHeld& operator=(const StopHandlersHeld&) = delete;
};

// Closes the image and removes what the run created (and releases space
// reserved in a file written in place); a file that was at the name before
// is left as it was. Safe to call more than once.
void discard_image_output(ImageOutput& image);

// The bytes free now in the file system of the image's folder, as an
// unprivileged writer may take them (space reserved for the image is not
// among them); -1 when that cannot be told.
std::int64_t output_free_bytes(const ImageOutput& image);
