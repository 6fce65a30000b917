// Every file a run writes, from the checks made before anything is read to
// the moment they all have their names: the image or a set of tiles, and
// under -w each one's sidecar. app/image_output.h holds one file's life; this
// is what the run does with them together, in one way for every output:
//
// - one rule for what may be replaced (check_output_name): the file at the
//   name must be nothing, an empty file, something that is not a regular
//   file (written in place), or a file the output's kind recognises; each
//   image format's record recognises its own images, sidecar_file_kind an
//   earlier sidecar (app/sidecar.h). The same rule is checked again right
//   before each rename (app/image_output.h);
// - one way a small file is written beside an image (write_small_output):
//   to a temporary of its own, parked until the commit;
// - one commit (commit_outputs): every output given its name together, all
//   or nothing, the earlier files kept on any failure; a single image is
//   linked straight to its name where it can be;
// - one place that turns a failure into its message and the system's reason
//   (report_output_failure).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "app/image_output.h"
#include "app/run_messages.h"
#include "raster/formats/image_format.h"

// What kind of step failed, for the message: opening the destination, or
// writing it and putting it in place.
enum class OutputStep { open, write };

// The error line for output `name` (and the system's reason where there is
// one): `output`'s failure when it has one (a file that is no longer of its
// kind at the name, a block device), else the step's message with `error`
// (0: no reason line).
void report_output_failure(const std::string& name, const ImageOutput* output, const ImageFormat& kind,
                           OutputStep step, int error, const MessageSink& messages);

// Whether an output of `kind` may be put at `name`, asked before anything
// is read: what is there (the rule above), and for a regular file or
// nothing, whether a file can be made beside it and put there (unless
// `try_open` is false: the caller knows it can). Writes the message when
// not.
bool check_output_name(const std::string& name, const ImageFormat& kind, std::FILE* err, bool try_open = true);

// `bytes` written whole to a temporary for `name` and parked there, to be
// put in place by commit_outputs. False after a failure: `output` tells
// why, and `step` which step it was.
bool write_small_output(ImageOutput& output, const std::string& name, const ImageFormat& kind,
                        const std::string& bytes, OutputStep& step);

// Every output given its name together, all or nothing (one: committed
// alone). False after a failure, everything discarded; the output that
// failed has its failure set.
bool commit_outputs(ImageOutput* const* outputs, std::size_t count);
