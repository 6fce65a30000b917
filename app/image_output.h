// Where the image goes, so that it appears whole or not at all.
//
// A regular file (or a name that holds nothing yet) is never written in
// place: the image goes to a temporary file in the same folder, and only when
// the last byte is out is that file given the final name in one rename. Until
// then a file already at the name keeps its bytes, and a run that fails or is
// stopped leaves no new file behind. The temporary is unnamed where the file
// system allows it (O_TMPFILE), so that even a process killed outright leaves
// nothing; otherwise it is a hidden file named ".NAME.XXXXXX" beside the
// image, which a handler for SIGINT, SIGTERM, SIGHUP and SIGPIPE removes before
// the process ends by that signal.
//
// A new image gets the permission bits a plain create would give it (0666
// less the umask); a replaced one keeps the bits and, where allowed, the owner
// of the file it replaces. A symbolic link at the name stays; the file it
// points to is the one replaced. Names that are not regular files (a device, a
// FIFO, /dev/stdout on a pipe), and a regular file that is standard output
// itself, are opened and written directly.
//
// Other hard links to a replaced image keep its old content: the new image is
// a new file under the name given.
//
// Offers:
// - ImageOutput: the open destination (its descriptor, for the image bytes);
// - check_existing_image: whether a file at the name may be replaced by an
//   image of a format (the format record decides what it recognises);
// - open_image_output, commit_image_output, discard_image_output: the
//   destination's life, from the point where the run opens the image to
//   "Done!" or to the end of a failed run;
// - image_is_descriptor: whether the image is a given stream (standard
//   output);
// - CompanionFile, commit_image_output_with: small files that belong to the
//   image (its sidecar), written at the end and put in place together with
//   it, all or nothing.
// Nothing here writes a message; the run names the failure.
#pragma once

#include <cstddef>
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

struct ImageOutput {
    int fd = -1;
    ImageKind kind = ImageKind::none;
    std::string final_path;      // the file the image becomes: the name, or what its links lead to
    std::string temporary_path;  // the named temporary on disk, or empty
    mode_t mode = 0;             // bits given to a replaced file's successor
    bool replaces = false;       // a regular file is at final_path

    ImageOutput() = default;
    ImageOutput(const ImageOutput&) = delete;
    ImageOutput& operator=(const ImageOutput&) = delete;
    // Whatever was not committed is discarded.
    ~ImageOutput();
};

enum class ExistingImage {
    replaceable,   // nothing there, an empty file, an image of the format, or not a regular file
    not_an_image,  // a non-empty regular file that the format does not recognise
    unreadable,    // a regular file whose first or last bytes cannot be read
};

// What is at `name` now, following symbolic links, for an image of `format`.
ExistingImage check_existing_image(const char* name, const ImageFormat& format);

// Opens the image's destination for `name`. False, with nothing created or
// changed, when it cannot be opened (a missing or unwritable folder, a
// directory of that name, a link that leads nowhere). `allow_unnamed` false
// skips the unnamed temporary, as on a file system that refuses one.
bool open_image_output(const char* name, ImageOutput& image, bool allow_unnamed = true);

// True when the image's file is the same open file as descriptor `fd` (same
// device and inode), other than a character device such as /dev/null, or
// when `fd` is the file the image will replace.
bool image_is_descriptor(const ImageOutput& image, int fd);

// Closes the image and gives it its final name. False after a failure (the
// close or the rename), with everything discarded as by discard_image_output.
bool commit_image_output(ImageOutput& image);

// Closes the image and removes what the run created; a file that was at the
// name before is left as it was. Safe to call more than once.
void discard_image_output(ImageOutput& image);

// A small file that goes with the image, written whole when the image is
// committed: `bytes` at `name`, placed by the same rules as the image.
struct CompanionFile {
    std::string name;
    std::string bytes;
};

// Commits the image and its companions as one. With the fatal signals held
// back from the start, each companion is opened and written, then every file
// is closed; a stop asked for by then ends the run as stopped, with nothing
// new in place. Then the companions and, last, the image are renamed into
// place. Should a rename fail, the companions already renamed are put back
// (each file one replaced is kept under a hidden link until the image is in
// place), so that either every new file is in place or none is, and the
// earlier ones are kept; a stop asked for during the renames comes too late,
// as for commit_image_output. Files written directly (a device, a FIFO) are
// written in place and cannot be taken back. False after any failure, with
// everything discarded.
bool commit_image_output_with(ImageOutput& image, const std::vector<CompanionFile>& companions);
