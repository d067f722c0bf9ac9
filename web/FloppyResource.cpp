/*
 * Serves the floppy slots over HTTP: GET lists the slot names and the active slot, POST stores an
 * uploaded image and puts it into a slot, PUT selects the active slot or asks for a special image.
 * dispatch turns the rest of the URI into a number, which POST and PUT check against their own
 * ranges. An upload passes a size check, the upload store and then the floppy service, and a
 * failure at one step ends the request with an error.
 */
#include "web/FloppyResource.h"

#include <civetweb.h>

#include "core/Debug.h"
#include "core/PathRoot.h"
#include "core/SharedEvents.h"
#include "floppy/FloppyImage.h"
#include "floppy/FloppyService.h"
#include "web/ApiHelpers.h"
#include "web/IWebController.h"
#include "web/UploadStore.h"
#include "web/WebServer.h"

using namespace ApiHelpers;

namespace {
const int kUserSlots = 3;
// The number after the last user slot: PUT accepts it as a selection and GET reports it as null.
const int kNoImageSlot = 3;
// Multipart boundaries and part headers around the one file of an upload.
const long long kFormOverheadBytes = 64 * 1024;
// The connection is closed because a refused body may still be unread, and its bytes would
// otherwise be taken for the next request.
const char* const kTooLarge = "HTTP/1.1 413 Payload Too Large - file larger than 4 MB\r\nConnection: close\r\n\r\n";
}

bool FloppyResource::dispatch(mg_connection* conn, const mg_request_info* info, const std::string& rest)
{
    Debug::out(LOG_DEBUG, "FloppyResource::dispatch");
    if (!isGet(info) && !isPost(info) && !isPut(info)) {
        sendMethodNotAllowed(conn, info, false);
        return true;
    }
    long long number = toNumber(rest);
    // The range is tested before the cast, because 4294967297 narrowed to 32 bits would become 1
    // and name a real slot. onPost refuses the -1 used instead.
    int slot = (number < -1000 || number > 1000) ? -1 : (int)number;
    if (isGet(info)) {
        onGet(conn);
    } else if (isPost(info)) {
        onPost(conn, info, slot);
    } else {
        onPut(conn, slot);
    }
    return true;
}

void FloppyResource::onGet(mg_connection* conn)
{
    std::string body = "{\"slots\":[";
    for (int i = 0; i < kUserSlots; i++) {
        body += "\"" + jsonEscape(floppy ? floppy->getImageName(i) : "") + "\"";
        if (i < kUserSlots - 1) {
            body += ",";
        }
    }
    body += "],";
    int active = floppy ? floppy->getActiveSlot() : kNoImageSlot;
    if (active == kNoImageSlot) {
        body += "\"active\": null";
    } else {
        body += "\"active\":" + std::to_string(active);
    }
    body += ",";
    body += "\"encoding_ready\":";
    body += "true";
    body += "}";
    sendJson(conn, body);
}

void FloppyResource::onPost(mg_connection* conn, const mg_request_info* info, int slot)
{
    Debug::out(LOG_DEBUG, "/floppy POST");
    if (slot < 0 || slot >= kUserSlots) {
        mg_printf(conn, "HTTP/1.1 400 Selected slot not in range 0 to 2\r\n");
        return;
    }
    // No image the loader takes is larger; a body that big is refused before it is read.
    if (info && info->content_length > FloppyImage::kMaxFileBytes + kFormOverheadBytes) {
        Debug::out(LOG_ERROR, "FloppyResource::onPost - upload of %lld bytes refused", info->content_length);
        mg_printf(conn, "%s", kTooLarge);
        return;
    }
    // Held until the function returns, so this image has been handed to its slot before the next
    // upload starts writing.
    std::lock_guard<std::mutex> lock(uploadMutex);
    UploadStore::Result result = WebServer::upload(conn, PathRoot::apply(UploadStore::kFolder), FloppyImage::kMaxFileBytes);
    // Too large and failed uploads are answered first, so an empty saved further down means that
    // the form brought no file.
    if (result.tooLarge) {
        Debug::out(LOG_ERROR, "FloppyResource::onPost - uploaded file larger than %ld bytes refused", FloppyImage::kMaxFileBytes);
        mg_printf(conn, "%s", kTooLarge);
        return;
    }
    if (result.failed) {
        mg_printf(conn, "HTTP/1.1 500 Server Error - could not save the upload\r\n\r\n");
        return;
    }
    if (result.saved.empty()) {
        mg_printf(conn, "HTTP/1.1 400 No file data\r\n");
        return;
    }
    if (!floppy || !floppy->setImage(slot, result.saved)) {
        Debug::out(LOG_ERROR, "FloppyResource::onPost - could not put %s into slot %d", result.saved.c_str(), slot);
        mg_printf(conn, "HTTP/1.1 500 Server Error - could not insert image\r\n\r\n");
        return;
    }
    // The name is the client's: it goes back as text, never as markup.
    std::string shown = IWebController::htmlEscape(result.saved);
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
    mg_printf(conn, "<html><body>\n");
    mg_printf(conn, "Slot %d\n", slot);
    mg_printf(conn, "File %d %s\n", result.files, shown.c_str());
    mg_printf(conn, "</body></html>\n");
}

void FloppyResource::onPut(mg_connection* conn, int value)
{
    // The special images are tested ahead of the slot range, so their numbers needn't lie within 0
    // to 3. They set a field of the shared events and don't call setActiveSlot.
    if (value == SPECIAL_IMAGE_CONFIG || value == SPECIAL_IMAGE_FDD_TEST) {
        events.insertSpecialImageId = (uint8_t)value;
    } else if (value < 0 || value > kNoImageSlot) {
        mg_printf(conn, "HTTP/1.1 400 Selected slot not in range 0 to 3\r\n");
        return;
    } else if (!floppy || !floppy->setActiveSlot(value)) {
        Debug::out(LOG_ERROR, "FloppyResource::onPut - could not select slot %d", value);
        mg_printf(conn, "HTTP/1.1 500 Server Error - could not select slot\r\n\r\n");
        return;
    }
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
}
