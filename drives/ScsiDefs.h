#pragma once
#include <cstdint>

// Where the medium of an attachment comes from.
enum MediaSourceType {
    MEDIA_SOURCE_NONE = 0,
    MEDIA_SOURCE_IMAGE = 1,
    MEDIA_SOURCE_TRANSLATEDBOOT = 2,
    MEDIA_SOURCE_DEVICE = 3,
    MEDIA_SOURCE_SD_CARD = 4,
    MEDIA_SOURCE_TESTMEDIA = 100,
};

enum MediaAccessType {
    MEDIA_ACCESS_READ_WRITE = 0,
    MEDIA_ACCESS_READ_ONLY = 1,
    MEDIA_ACCESS_NO_DATA = 2,
};

// Opcodes of the 6-byte ACSI form and of the 10-byte CDB of the ICD form.
namespace ScsiOp {
const uint8_t TEST_UNIT_READY = 0x00;
const uint8_t REQUEST_SENSE = 0x03;
const uint8_t FORMAT_UNIT = 0x04;
const uint8_t READ6 = 0x08;
const uint8_t WRITE6 = 0x0A;
const uint8_t INQUIRY = 0x12;
const uint8_t RESERVE = 0x16;
const uint8_t RELEASE = 0x17;
const uint8_t MODE_SENSE6 = 0x1A;
const uint8_t START_STOP_UNIT = 0x1B;
const uint8_t SEND_DIAGNOSTIC = 0x1D;
const uint8_t READ_CAPACITY = 0x25;
const uint8_t READ10 = 0x28;
const uint8_t WRITE10 = 0x2A;
const uint8_t VERIFY10 = 0x2F;
const uint8_t READ_LONG = 0x3E;
const uint8_t WRITE_LONG = 0x3F;
}  // namespace ScsiOp

const uint8_t SCSI_ST_OK = 0x00;
const uint8_t SCSI_ST_CHECK_CONDITION = 0x02;

namespace ScsiSense {
const uint8_t KEY_NO_SENSE = 0x00;
const uint8_t KEY_NOT_READY = 0x02;
const uint8_t KEY_MEDIUM_ERROR = 0x03;
const uint8_t KEY_ILLEGAL_REQUEST = 0x05;
const uint8_t KEY_UNIT_ATTENTION = 0x06;
const uint8_t KEY_MISCOMPARE = 0x0E;

const uint8_t ASC_NO_ADDITIONAL_SENSE = 0x00;
const uint8_t ASC_MISCOMPARE_DURING_VERIFY = 0x1D;
const uint8_t ASC_INVALID_COMMAND = 0x20;
const uint8_t ASC_LBA_OUT_OF_RANGE = 0x21;
const uint8_t ASC_INVALID_FIELD_IN_CDB = 0x24;
const uint8_t ASC_LUN_NOT_SUPPORTED = 0x25;
const uint8_t ASC_MEDIUM_MAY_HAVE_CHANGED = 0x28;
const uint8_t ASC_MEDIUM_NOT_PRESENT = 0x3A;
}  // namespace ScsiSense

// Byte layout of the fixed-format sense data of REQUEST SENSE.
namespace SenseData {
const int kResponseCode = 0;   // 0xF0: current error, valid
const int kKey = 2;
const int kAdditionalLength = 7;
const int kAsc = 12;
const int kAscq = 13;
const uint8_t kCurrentValid = 0xF0;
}  // namespace SenseData

// INQUIRY reply layout.
namespace InquiryData {
const int kSize = 44;
const int kDeviceType = 0;   // 0x7F: no device on that LUN
const int kRemovable = 1;
const int kVersion = 2;
const int kResponseFormat = 3;
const int kAdditionalLength = 4;
const int kVendor = 8;
const int kProduct = 16;
const int kRevision = 32;
const int kDate = 36;
}  // namespace InquiryData
