/*
 * Takes one key event as JSON, from the key query variable of a GET or the body of a POST, checks
 * it and passes it to the virtual keyboard. The JSON itself, the code, its range and the state are
 * checked in that order, and a failure answers 400 before a packet is sent. A request without text
 * sends no packet and gets the plain ok.
 */
#include "web/KbdResource.h"

#include <cjson/cJSON.h>
#include <civetweb.h>
#include <cstring>

#include "core/Debug.h"
#include "ikbd/VirtualKeyboardService.h"
#include "web/ApiHelpers.h"

using namespace ApiHelpers;

bool KbdResource::dispatch(mg_connection* conn, const mg_request_info* info, const std::string& rest)
{
    (void)rest;
    if (!isGet(info) && !isPost(info)) {
        sendMethodNotAllowed(conn, info, false);
        return true;
    }
    std::string text;
    if (isGet(info)) {
        getQueryVar(info, "key", 1024, text);
    } else {
        // refuseNonJson has already answered when it returns true, so nothing more may be written.
        if (refuseNonJson(conn)) {
            return true;
        }
        text = readBody(conn, 1023);
    }
    if (!text.empty()) {
        // Keys typed into the ST may be a password: logged as having come, never by value.
        Debug::out(LOG_DEBUG, "json: a key event arrived");
        // root owns code and state, so each way out below deletes it once, after the last use of
        // either.
        cJSON* root = cJSON_Parse(text.c_str());
        if (!root) {
            Debug::out(LOG_ERROR, "json malformed");
            mg_printf(conn, "HTTP/1.1 400 Bad Request - json malformed\r\n\r\n");
            return true;
        }
        cJSON* code = cJSON_GetObjectItem(root, "code");
        if (!code) {
            Debug::out(LOG_ERROR, "key code missing");
            mg_printf(conn, "HTTP/1.1 400 Bad Request - key code missing\r\n\r\n");
            cJSON_Delete(root);
            return true;
        }
        // Codes outside the Linux key range would reach the IKBD's translation tables.
        int keyCode = code->valueint;
        // cJSON leaves valueint at 0 for a text, so a code in quotes such as "30" fails this test
        // too.
        if (keyCode <= 0 || keyCode > kMaxKeyCode) {
            Debug::out(LOG_ERROR, "invalid key code: %d", keyCode);
            mg_printf(conn, "HTTP/1.1 400 Bad Request - invalid key code\r\n\r\n");
            cJSON_Delete(root);
            return true;
        }
        cJSON* state = cJSON_GetObjectItem(root, "state");
        if (!state) {
            Debug::out(LOG_ERROR, "key state missing");
            mg_printf(conn, "HTTP/1.1 400 Bad Request - key state missing\r\n\r\n");
            cJSON_Delete(root);
            return true;
        }
        // valuestring is null for a number, and strstr must not be given null.
        if (!cJSON_IsString(state)) {
            Debug::out(LOG_ERROR, "key state missing: not a text");
            mg_printf(conn, "HTTP/1.1 400 Bad Request - key state missing\r\n\r\n");
            cJSON_Delete(root);
            return true;
        }
        int value;
        // The word is searched inside the text, so "keyup" counts as up and "keydown" as down; up
        // is tested first and wins if both occur.
        if (strstr(state->valuestring, "up")) {
            value = 0;
        } else if (strstr(state->valuestring, "down")) {
            value = 1;
        } else {
            // The client's text goes into the status line, where a line break would start a header
            // of its own, so it passes through statusLineSafe first.
            std::string shown = statusLineSafe(state->valuestring);
            Debug::out(LOG_ERROR, "unknown key state : %s", shown.c_str());
            mg_printf(conn, "HTTP/1.1 400 Bad Request - unknown key state '%s'\r\n\r\n", shown.c_str());
            cJSON_Delete(root);
            return true;
        }
        if (keyboard) {
            keyboard->sendPacket(keyCode, value);
        }
        cJSON_Delete(root);
    }
    Debug::out(LOG_DEBUG, "KbdResource::dispatch");
    sendEmptyOk(conn);
    return true;
}
