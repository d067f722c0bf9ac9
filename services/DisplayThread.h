#pragma once

void* displayThreadCode(void* arg);

void display_init();
void display_print(const char* text);
void display_deinit();
