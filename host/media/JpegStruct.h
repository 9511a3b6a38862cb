#ifndef HOST_JPEG_STRUCT_H
#define HOST_JPEG_STRUCT_H

// What the JPEG codec's files share of libjpeg: its error handling, the
// struct that owns one compression or decompression, and how a picture is
// set up for compression, so that a picture written in strips is written
// with the very settings of one written in one pass.
// libjpeg reports errors by longjmp: each setjmp sits in a function of its
// own whose locals are plain C but for libjpeg's own struct, made before it,
// and the C++ objects they fill belong to the caller, so that nothing is
// skipped over on the way back.
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <vector>

struct JpegFailure {
    jpeg_error_mgr manager;
    jpeg_progress_mgr progress;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool bogusProfile;  // reading: the profile's pieces did not fit together
};

inline void jpegFail(j_common_ptr cinfo) {
    auto* failure = reinterpret_cast<JpegFailure*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, failure->message);
    std::longjmp(failure->jump, 1);
}

// libjpeg's struct for one decompression or one compression, with the
// host's error handling, destroyed on every way out. Made before the setjmp
// of the function that uses it, and living on after it, so that a longjmp
// back there skips no destructor; jpeg_create_* comes after that setjmp, as
// it may fail by longjmp, and destroying a struct never created does
// nothing.
template <typename Info>
class JpegStruct {
public:
    JpegStruct() {
        info_.err = jpeg_std_error(&failure_.manager);
        failure_.manager.error_exit = jpegFail;
    }
    ~JpegStruct() { jpeg_destroy(reinterpret_cast<j_common_ptr>(&info_)); }
    JpegStruct(const JpegStruct&) = delete;
    JpegStruct& operator=(const JpegStruct&) = delete;

    Info* get() { return &info_; }
    JpegFailure& failure() { return failure_; }

private:
    Info info_{};
    JpegFailure failure_{};
};

// A created compressor set up for `width` x `height` pixels of RGBA rows at
// `quality`: libjpeg's defaults (4:2:0, baseline, its standard Huffman
// tables), the fourth byte of every pixel skipped, as JPEG keeps no alpha.
// May fail by longjmp.
inline void setUpJpegCompressor(j_compress_ptr cinfo, int width, int height, int quality) {
    cinfo->image_width = static_cast<JDIMENSION>(width);
    cinfo->image_height = static_cast<JDIMENSION>(height);
    cinfo->input_components = 4;
    cinfo->in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
}

// The markers a picture carries, right after jpeg_start_compress: EXIF
// first (`app1`, "Exif\0\0" and its TIFF data; null or empty for none), as
// readers look for it right after JFIF's APP0, then the colour profile.
inline void writeJpegMetadata(j_compress_ptr cinfo, const std::vector<uint8_t>* app1,
                              const std::vector<uint8_t>* iccProfile) {
    if (app1 != nullptr && !app1->empty()) {
        jpeg_write_marker(cinfo, JPEG_APP0 + 1, app1->data(),
                          static_cast<unsigned int>(app1->size()));
    }
    if (iccProfile != nullptr && !iccProfile->empty()) {
        jpeg_write_icc_profile(cinfo, iccProfile->data(),
                               static_cast<unsigned int>(iccProfile->size()));
    }
}

#endif  // HOST_JPEG_STRUCT_H
