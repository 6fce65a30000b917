/*
 * Checks a destination by its name, writes a small output whole to a temporary and parks it, then
 * gives a group of outputs their names in one commit. A write that fails returns false and leaves
 * its cause in the ImageOutput and the step, so a caller keeps both until report_output_failure
 * has turned them into messages.
 */
#include "app/output_set.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "app/grid_input.h"

void report_output_failure(const std::string& name, const ImageOutput* output, const ImageFormat& kind,
                           OutputStep step, int error, const MessageSink& messages) {
    // A null `output`, which check_output_name passes, has no failure of its own: the step and
    // `error` then choose the message.
    const OutputFailure failure = output ? output->failure : OutputFailure::none;
    if (failure == OutputFailure::not_an_image) {
        report(messages, Message::output_not_an_image, name.c_str(), kind.kind_of_file);
        return;
    }
    if (failure == OutputFailure::block_device) {
        report(messages, Message::output_block_device, name.c_str());
        return;
    }
    report(messages, step == OutputStep::open ? Message::output_open_failed : Message::output_write_failed,
           name.c_str());
    if (error != 0) report_reason(messages.err, error);
}

bool check_output_name(const std::string& name, const ImageFormat& kind, std::FILE* err, bool try_open) {
    const MessageSink messages{err};
    switch (check_existing_image(name.c_str(), kind)) {
    case ExistingImage::replaceable: break;
    case ExistingImage::not_an_image:
        report(messages, Message::output_not_an_image, name.c_str(), kind.kind_of_file);
        return false;
    // A mistyped /dev/sdX, or a loop device over the grid itself.
    case ExistingImage::block_device: report(messages, Message::output_block_device, name.c_str()); return false;
    case ExistingImage::unreadable: {
        // Cannot tell, so do not replace it.
        const int error = errno;
        report_output_failure(name, nullptr, kind, OutputStep::open, error, messages);
        return false;
    }
    }
    // A device or a FIFO is written directly; opening one to try would wait
    // for its reader. A folder cannot be replaced.
    struct stat info;
    // stat follows links, so a link to a device counts as the device. Where nothing is at the name
    // stat fails, and the probe below decides.
    if (stat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        if (!S_ISDIR(info.st_mode)) return true;
        report_output_failure(name, nullptr, kind, OutputStep::open, EISDIR, messages);
        return false;
    }
    if (!try_open) return true;
    ImageOutput probe;
    probe.format = &kind;
    // The probe is opened as the real output will be, then discarded at once, so a folder that
    // takes no new file is found out early.
    if (open_image_output(name.c_str(), probe)) {
        discard_image_output(probe);
        return true;
    }
    report_output_failure(name, nullptr, kind, OutputStep::open, probe.error, messages);
    return false;
}

namespace {

// A write may take fewer bytes than asked: of 10 bytes, a first write of 4 leaves `done` at 4 and
// the next asks for 6 from there. Empty `bytes` makes no call and succeeds.
bool write_whole(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        // A write that returns 0 does not set errno, and the caller would otherwise record the
        // error of some earlier call.
        if (put == 0) errno = EIO;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

bool write_small_output(ImageOutput& output, const std::string& name, const ImageFormat& kind,
                        const std::string& bytes, OutputStep& step) {
    output.format = &kind;
    // Set before each call that can fail, so that on a false return it names the one that did; a
    // failed park counts as a write.
    step = OutputStep::open;
    if (!open_image_output(name.c_str(), output)) return false;
    step = OutputStep::write;
    if (!write_whole(output.fd, bytes)) {
        output.failure = OutputFailure::system_call;
        // Copied before the discard, whose own system calls may change errno.
        output.error = errno;
        discard_image_output(output);
        return false;
    }
    return park_image_output(output);
}

bool commit_outputs(ImageOutput* const* outputs, std::size_t count) {
    if (count == 1) return commit_image_output(*outputs[0]);
    return commit_image_outputs(outputs, count);
}
