/*
 * Turns one JSON packet from a client into a move or button change for the mouse service. GET
 * carries the packet in the query string and POST in the body; after that both share one path:
 * parse, check the type, check the fields it needs, forward. A packet that fails a check is
 * answered with 400 and not forwarded, while an empty one counts as success.
 */
#include "web/MouseResource.h"

#include <cjson/cJSON.h>
#include <civetweb.h>
#include <cstring>

#include "core/Debug.h"
#include "ikbd/VirtualMouseService.h"
#include "web/ApiHelpers.h"

using namespace ApiHelpers;

bool MouseResource::dispatch(mg_connection* conn, const mg_request_info* info, const std::string& rest)
{
    (void)rest;
    if (!isGet(info) && !isPost(info)) {
        sendMethodNotAllowed(conn, info, true);
        return true;
    }
    std::string text;
    if (isGet(info)) {
        getQueryVar(info, "rel", 1024, text);
    } else {
        if (refuseNonJson(conn)) {
            return true;
        }
        text = readBody(conn, 1023);
    }
    if (!text.empty()) {
        cJSON* root = cJSON_Parse(text.c_str());
        if (!root) {
            Debug::out(LOG_ERROR, "json malformed: %s", text.c_str());
            mg_printf(conn, "HTTP/1.1 400 Bad Request - json malformed\r\n\r\n");
            return true;
        }
        // cJSON_IsString is false for a null item too, so a missing type and one that is not text
        // both end in the 400 below.
        cJSON* type = cJSON_GetObjectItem(root, "type");
        if (!cJSON_IsString(type)) {
            Debug::out(LOG_ERROR, "unknown mouse packet type : %s", "");
            mg_printf(conn, "HTTP/1.1 400 Bad Request - unknown mouse packet type '%s'\r\n\r\n", "");
            cJSON_Delete(root);
            return true;
        }
        // This points into the parsed tree, so root has to live until the last use of typeText.
        const char* typeText = type->valuestring;
        if (strstr(typeText, "relative")) {
            cJSON* x = cJSON_GetObjectItem(root, "x");
            cJSON* y = cJSON_GetObjectItem(root, "y");
            if (!cJSON_IsNumber(x) || !cJSON_IsNumber(y)) {
                Debug::out(LOG_ERROR, "mouse position missing: %s", text.c_str());
                mg_printf(conn, "HTTP/1.1 400 Bad Request - mouse position missing\r\n\r\n");
                cJSON_Delete(root);
                return true;
            }
            // Without a mouse service the packet is still checked and answered as a success.
            if (mouse) {
                mouse->sendMousePacket(x->valueint, y->valueint);
            }
        } else if (strstr(typeText, "buttonleft") || strstr(typeText, "buttonright")) {
            cJSON* state = cJSON_GetObjectItem(root, "state");
            if (!cJSON_IsString(state)) {
                Debug::out(LOG_ERROR, "mouse button state missing: %s", text.c_str());
                mg_printf(conn, "HTTP/1.1 400 Bad Request - mouse button state missing\r\n\r\n");
                cJSON_Delete(root);
                return true;
            }
            int pressed;
            if (strstr(state->valuestring, "up")) {
                pressed = 0;
            } else if (strstr(state->valuestring, "down")) {
                pressed = 1;
            } else {
                // The client's own text goes into the status line, so it passes through
                // statusLineSafe first.
                std::string shown = statusLineSafe(state->valuestring);
                Debug::out(LOG_ERROR, "unknown mouse button state : %s", shown.c_str());
                mg_printf(conn, "HTTP/1.1 400 Bad Request - unknown mouse button state '%s'\r\n\r\n", shown.c_str());
                cJSON_Delete(root);
                return true;
            }
            if (mouse) {
                // Left is button 0 and right is 1: type "buttonright" with state "down" becomes
                // sendMouseButton(1, 1).
                mouse->sendMouseButton(strstr(typeText, "buttonleft") ? 0 : 1, pressed);
            }
        }
        cJSON_Delete(root);
    }
    sendEmptyOk(conn);
    return true;
}
