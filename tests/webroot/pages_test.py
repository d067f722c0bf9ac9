#!/usr/bin/env python3
"""The web pages in headless Chromium, against the assembled quorvane-sim with the
web root installed by `cmake --install`.

usage: pages_test.py --build BUILD_DIR --cmake CMAKE --shots DIR [unittest names...]

Each test takes screenshots into --shots (named after the test and the page).
"""
import argparse
import http.server
import os
import random
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from sim_device import SimDevice, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
MFM_DECODER = os.path.join(HERE, "..", "floppy", "mfm_decode.py")
ARGS = None

MENU = ["/", "/app/status/", "/terminal.html", "/remote.html", "/floppy.html", "/app/debug"]


def start_browser(profile):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if not chromium or not driver:
        raise AssertionError("chromium and chromedriver must be on PATH (scripts/install-deps installs them)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1280,1000"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(driver), options=options)


class PageTest(unittest.TestCase):
    def setUp(self):
        self.device = SimDevice(ARGS.build, ARGS.cmake)
        self.addCleanup(self.device.remove)
        self.prepare(self.device)
        self.device.start()
        self.addCleanup(self.stop_device)
        self.browser = start_browser(os.path.join(self.device.base, "profile"))
        self.addCleanup(self.browser.quit)
        self.expected_failures = []   # URLs whose failure a test provokes on purpose

    def prepare(self, device):
        """Files the test's root needs before the program starts."""

    def stop_device(self):
        code = self.device.stop()
        output = self.device.program_output()
        self.assertEqual(0, code, output[-3000:])
        self.assertNotIn("Sanitizer", output)
        self.assertNotIn("runtime error", output)

    def open(self, path):
        self.browser.get(self.device.url + path)

    def script(self, code, *args):
        return self.browser.execute_script(code, *args)

    def text(self):
        return self.browser.find_element(By.TAG_NAME, "body").text

    def wait_text(self, what, timeout=20):
        return wait_for("page text %r" % what, lambda: what in self.text(), timeout)

    def shot(self, name):
        os.makedirs(ARGS.shots, exist_ok=True)
        self.browser.save_screenshot(os.path.join(ARGS.shots, "%s-%s.png" % (self._testMethodName, name)))

    def assert_no_page_errors(self):
        errors = [entry["message"] for entry in self.browser.get_log("browser")
                  if entry["level"] == "SEVERE" and not any(url in entry["message"] for url in self.expected_failures)]
        self.assertEqual([], errors)

    # The configuration terminal: the xterm rows as text, and a label's background.
    def terminal_text(self):
        return self.script("return [...document.querySelectorAll('.xterm-rows > div')]"
                           ".map(r => r.textContent.replace(/\\u00a0/g, ' ')).join('\\n');")

    def background_of(self, label):
        return self.script("""
            for (const span of document.querySelectorAll('.xterm-rows span')) {
              if (span.textContent.replace(/\\u00a0/g, ' ').includes(arguments[0])) {
                return getComputedStyle(span).backgroundColor;
              }
            }
            return 'not found';""", label)


class EveryPage(PageTest):
    READY = {
        "/": "Chips and interfaces",
        "/app/status/": "general status",
        "/app/debug": "qv_dd.prg",
        "/terminal.html": None,
        "/remote.html": "low resolution",
        "/floppy.html": "Slot 3",
    }

    def test_pages_load_with_their_menu_and_without_errors(self):
        for path in MENU:
            with self.subTest(page=path):
                self.open(path)
                if path == "/terminal.html":
                    wait_for("the main menu", lambda: "Main menu" in self.terminal_text())
                else:
                    self.wait_text(self.READY[path])
                menu = wait_for("the menu", lambda: self.script(
                    "const links = [...document.querySelectorAll('#menu a')];"
                    "return links.length ? links.map(a => [a.getAttribute('href'), a.className]) : null;"))
                self.assertEqual(MENU, [href for href, _ in menu])
                self.assertEqual([path], [href for href, cls in menu if cls == "active"])
                self.assertNotIn("{{", self.browser.page_source)
                self.shot(path.strip("/").replace("/", "_").replace(".html", "") or "index")
                self.assert_no_page_errors()

    def test_device_page_shows_the_chips_live(self):
        self.open("/")
        self.wait_text("Ruvo")
        rows = self.script("return [...document.querySelectorAll('#glance tr')]"
                           ".map(r => [r.querySelector('th').textContent, !!r.querySelector('.dot.good')]);")
        chips = dict((name.strip(), good) for name, good in rows if "chip" in name)
        self.assertEqual({"Ruvo  chip": True, "Tilka chip": True}, chips)


class Terminal(PageTest):
    WHITE = "rgb(255, 255, 255)"

    def test_main_menu_and_keys_move_through_it(self):
        self.open("/terminal.html")
        wait_for("the main menu", lambda: "Main menu" in self.terminal_text())
        self.assertIn("[ Translated disks ]", self.terminal_text())
        self.assertEqual(self.WHITE, self.background_of("[ ACSI IDs config  ]"))
        self.assertNotEqual(self.WHITE, self.background_of("[ Translated disks ]"))
        self.shot("main-menu")

        keys = self.browser.switch_to.active_element
        keys.send_keys(Keys.ARROW_DOWN)
        wait_for("the highlight on the second item",
                 lambda: self.background_of("[ Translated disks ]") == self.WHITE)
        self.assertNotEqual(self.WHITE, self.background_of("[ ACSI IDs config  ]"))
        self.shot("arrow-down")

        keys.send_keys(Keys.ENTER)
        wait_for("the translated-disk screen", lambda: "Drive letters assignment" in self.terminal_text())
        self.shot("translated-disk-screen")
        keys.send_keys(Keys.ESCAPE)
        wait_for("the main menu again", lambda: "[ ACSI IDs config  ]" in self.terminal_text())

        # A new page load starts at the main menu's first item, whatever was left.
        keys.send_keys(Keys.ARROW_DOWN, Keys.ARROW_DOWN, Keys.ENTER)
        wait_for("the disk image screen", lambda: "Main menu" not in self.terminal_text())
        self.browser.refresh()
        wait_for("the main menu after a reload", lambda: "Main menu" in self.terminal_text())
        wait_for("the first item highlighted", lambda: self.background_of("[ ACSI IDs config  ]") == self.WHITE)
        self.assert_no_page_errors()


    def test_idle_screen_follows_the_device_and_leaves_the_focus_alone(self):
        self.open("/terminal.html")
        wait_for("the main menu", lambda: "Main menu" in self.terminal_text())
        spinner = lambda: self.terminal_text().split("\n")[0][58]   # the tool's busy sign, top right
        first = spinner()
        self.script("document.querySelector('#menu a').focus();")
        wait_for("the busy sign to turn", lambda: spinner() != first, timeout=15)
        self.assertEqual("/", self.script("return document.activeElement.getAttribute('href');"))
        self.assert_no_page_errors()

    def test_a_tool_that_does_not_answer_is_reported_in_the_routes_words(self):
        wait_for("the web FIFOs", lambda: os.path.exists(self.device.at("/tmp/qv_conf_fifo_web_1")))
        os.unlink(self.device.at("/tmp/qv_conf_fifo_web_1"))
        self.expected_failures.append("/api/v1/config/terminal")
        self.open("/terminal.html")
        self.wait_text("The configuration tool does not answer: 500 Server Error - could not send config command.")
        self.shot("no-answer")
        self.assert_no_page_errors()

    # The tool's key codes as config/ConfigKeyCode.h defines them, and the browser key for each.
    KEYS = [
        ("KEY_UP", {"key": "ArrowUp"}), ("KEY_DOWN", {"key": "ArrowDown"}), ("KEY_LEFT", {"key": "ArrowLeft"}),
        ("KEY_RIGHT", {"key": "ArrowRight"}), ("KEY_ENTER", {"key": "Enter"}), ("KEY_ESC", {"key": "Escape"}),
        ("KEY_DELETE", {"key": "Delete"}), ("KEY_BACKSP", {"key": "Backspace"}), ("KEY_TAB", {"key": "Tab"}),
        ("KEY_SHIFT_TAB", {"key": "Tab", "shiftKey": True}), ("KEY_INSERT", {"key": "Insert"}),
        ("KEY_HOME", {"key": "Home"}), ("KEY_END", {"key": "End"}), ("KEY_F1", {"key": "F1"}),
        ("KEY_F5", {"key": "F5"}), ("KEY_F10", {"key": "F10"}),
    ]
    CHARACTERS = [
        ({"key": "a"}, 97), ({"key": "Z", "shiftKey": True}, 90), ({"key": " "}, 32), ({"key": "~"}, 126),
        ({"key": "@", "ctrlKey": True, "altKey": True, "modifierAltGraph": True}, 64),
        ({"key": "a", "ctrlKey": True}, 0), ({"key": "\u00e9"}, 0), ({"key": "F11"}, 0), ({"key": "PageUp"}, 0),
    ]

    def test_browser_keys_become_the_tools_key_codes(self):
        with open(os.path.join(HERE, "..", "..", "config", "ConfigKeyCode.h")) as f:
            header = dict(re.findall(r"(KEY_\w+) = (\d+),", f.read()))
        expected = [int(header[name]) for name, _ in self.KEYS] + [code for _, code in self.CHARACTERS]
        self.open("/terminal.html")
        wait_for("the main menu", lambda: "Main menu" in self.terminal_text())
        got = self.browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            import('/js/configKeys.js').then(({ configKeyCode }) =>
              done(arguments[0].map((init) => configKeyCode(new KeyboardEvent('keydown', init)))));""", [init for _, init in self.KEYS] + [init for init, _ in self.CHARACTERS])
        self.assertEqual(expected, got)


def st_image(seed):
    """A 720 KB ST image (80 tracks, 2 sides, 9 sectors) of random bytes."""
    return random.Random(seed).randbytes(80 * 2 * 9 * 512)


class Floppy(PageTest):
    def prepare(self, device, extra=()):
        lines = ["url,checksum,games"]
        for n in range(1, 18):
            lines.append("http://images.invalid/set/Disk%03d.zip,0x%x,Game %d,Other Game %d" % (n, n, n, n))
        lines.append("http://images.invalid/set/Racer.zip,0x99,Road Racer")
        lines += extra
        with open(device.at("/qv/app/qv_conf.st"), "wb") as f:
            f.write(st_image(100))
        with open(device.at("/qv/app/imagelist.csv"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def test_chosen_file_lands_in_its_slot_and_on_the_track(self):
        image = st_image(7)
        path = os.path.join(self.device.base, "game.st")
        with open(path, "wb") as f:
            f.write(image)
        self.open("/floppy.html")
        self.wait_text("Slot 2")
        self.browser.find_element(By.CSS_SELECTOR, 'section.slot[data-slot="1"] input[type=file]').send_keys(path)
        self.wait_text("game.st is in slot 2.")
        self.assertEqual(["", "game.st", ""], self.device.json("/api/v1/floppy")["slots"])
        card = self.browser.find_element(By.CSS_SELECTOR, 'section.slot[data-slot="1"]')
        self.assertIn("game.st", card.text)

        card.find_element(By.TAG_NAME, "button").click()
        self.wait_text("Inserted: slot 2, game.st.")
        self.assertEqual(1, self.device.json("/api/v1/floppy")["active"])
        self.shot("slot-2-inserted")

        # What Tilka is served for track 5 holds the image's sectors, decoded by the MFM rules alone.
        track_file = os.path.join(self.device.base, "track.bin")

        def track_holds_the_image():
            reply = self.device.control("tilka-track 0 5")
            if not reply.startswith("ok "):
                return None
            with open(track_file, "wb") as f:
                f.write(bytes.fromhex(reply[3:]).ljust(13800, b"\0"))
            done = subprocess.run([sys.executable, MFM_DECODER, path, track_file, "80", "2", "9", "10"],
                                  stdout=subprocess.PIPE, text=True)
            return done.stdout if done.stdout == "OK 9\n" else None

        wait_for("track 5 of game.st", track_holds_the_image, timeout=30, interval=0.3)
        self.assert_no_page_errors()

    def drop(self, slot, name, size):
        """Drops a file of `size` zero bytes made in the page onto the slot's drop area."""
        self.script("""
            const files = new DataTransfer();
            files.items.add(new File([new Uint8Array(arguments[2])], arguments[1]));
            document.querySelector(`section.slot[data-slot="${arguments[0]}"] .drop`)
              .dispatchEvent(new DragEvent('drop', { dataTransfer: files, bubbles: true, cancelable: true }));""",
                    slot, name, size)

    def test_dropped_file_fills_its_slot_and_eject_empties_the_drive(self):
        self.open("/floppy.html")
        self.wait_text("Slot 3")
        self.drop(2, "huge.st", 5 * 1024 * 1024)
        self.wait_text("huge.st is 5.0 MB; the device loads images up to 4 MB.")
        self.drop(2, "dropped.st", 737280)
        self.wait_text("dropped.st is in slot 3.")
        self.assertEqual(["", "", "dropped.st"], self.device.json("/api/v1/floppy")["slots"])
        self.browser.find_element(By.CSS_SELECTOR, 'section.slot[data-slot="2"] button').click()
        self.wait_text("Inserted: slot 3, dropped.st.")
        self.browser.find_element(By.ID, "eject").click()
        self.wait_text("No image inserted.")
        self.assertIsNone(self.device.json("/api/v1/floppy")["active"])
        self.shot("ejected")
        self.assert_no_page_errors()

    def test_configuration_image_goes_into_slot_1(self):
        self.open("/floppy.html")
        self.wait_text("Slot 3")
        self.browser.find_element(By.ID, "config-image").click()
        self.wait_text("Asked for the configuration image: it goes into slot 1.")
        self.wait_text("Inserted: slot 1, qv_conf.st.")
        self.assertEqual({"slots": ["qv_conf.st", "", ""], "active": 0, "encoding_ready": True},
                         self.device.json("/api/v1/floppy"))
        self.assert_no_page_errors()

    def test_image_list_pages_and_search(self):
        self.open("/floppy.html")
        self.wait_text("Page 1 of 2")
        self.assertEqual(15, len(self.browser.find_elements(By.CSS_SELECTOR, "#results tbody tr")))
        self.wait_text("No USB or network storage for images")
        self.browser.find_element(By.ID, "next").click()
        self.wait_text("Page 2 of 2")
        self.assertEqual(["Disk016.zip", "Disk017.zip", "Racer.zip"], self.result_names())
        search = self.browser.find_element(By.CSS_SELECTOR, "#search input")
        search.send_keys("racer", Keys.ENTER)
        wait_for("the search result", lambda: self.result_names() == ["Racer.zip"])
        self.assertIn("road racer", self.text())
        self.shot("search")

        # What the device refuses is said in its own words.
        self.browser.find_element(By.CSS_SELECTOR, "#results tbody button").click()
        self.wait_text("Racer.zip cannot be downloaded: no storage available")
        self.shot("refused-download")
        self.assert_no_page_errors()

    def result_names(self):
        return self.script("return [...document.querySelectorAll('#results tbody tr td:first-child')]"
                           ".map(td => td.firstChild.textContent);")


class FloppyStore(PageTest):
    """The image store on the shared drive (the simulator records the mount, the
    folder is the root's own), with one image of the list already in it."""

    def prepare(self, device):
        Floppy.prepare(self, device, extra=[self.serve_slowly(device)])
        # With an ACSI ID of its own the program keeps these instead of writing its first-start values.
        settings = {"ACSI_DEVTYPE_1": "3", "DRIVELETTER_CONFDRIVE": "O", "DRIVELETTER_SHARED": "P",
                    "SHARED_ENABLED": "1", "SHARED_ADDRESS": "192.0.2.10", "SHARED_PATH": "share"}
        os.makedirs(device.at("/qv/settings"), exist_ok=True)
        for key, value in settings.items():
            with open(device.at("/qv/settings/" + key), "w") as f:
                f.write(value)
        os.makedirs(device.at("/mnt/shared/floppy_images"))
        with open(device.at("/mnt/shared/floppy_images/Disk002.st"), "wb") as f:
            f.write(st_image(2))

    def serve_slowly(self, device):
        """A loopback web server that hands out Slow.st in small pieces, so the download is seen running."""
        image = st_image(3)

        class Slow(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path != "/set/Slow.st":
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(image)))
                self.end_headers()
                piece = len(image) // 40
                for at in range(0, len(image), piece):
                    self.wfile.write(image[at:at + piece])
                    self.wfile.flush()
                    time.sleep(0.1)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Slow)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        self.slow_image = image
        return "http://127.0.0.1:%d/set/Slow.st,0x0,Slow Game" % server.server_address[1]

    def test_download_shows_its_progress_and_ends_in_the_store(self):
        self.open("/floppy.html")
        search = wait_for("the search box", lambda: self.browser.find_element(By.CSS_SELECTOR, "#search input"))
        search.send_keys("slow", Keys.ENTER)
        wait_for("the search result", lambda: self.result_names() == ["Slow.st"])
        self.browser.find_element(By.CSS_SELECTOR, "#results tbody button").click()
        self.wait_text("Slow.st is being downloaded.")
        self.wait_text("Downloading Slow.st")
        self.shot("downloading")
        wait_for("the image stored", lambda: "stored" in self.browser.find_element(By.ID, "results").text, timeout=30)
        self.assertNotIn("Downloading Slow.st", self.text())
        with open(self.device.at("/mnt/shared/floppy_images/Slow.st"), "rb") as f:
            self.assertEqual(self.slow_image, f.read())
        self.assert_no_page_errors()

    result_names = Floppy.result_names

    def test_stored_image_goes_into_the_slot_chosen(self):
        self.open("/floppy.html")
        self.wait_text("Page 1 of 2")
        row = wait_for("the stored image", lambda: [r for r in self.browser.find_elements(
            By.CSS_SELECTOR, "#results tbody tr") if "Disk002.zip" in r.text and "stored" in r.text])[0]
        self.assertNotIn("No USB or network storage", self.text())
        self.shot("stored")
        row.find_element(By.CSS_SELECTOR, 'button[title="Slot 2"]').click()
        self.wait_text("Disk002.zip is in slot 2.")
        self.assertEqual(["", "Disk002.st", ""], self.device.json("/api/v1/floppy")["slots"])
        wait_for("the slot's name on the page", lambda: "Disk002.st" in self.browser.find_element(
            By.CSS_SELECTOR, 'section.slot[data-slot="1"]').text)
        self.assert_no_page_errors()


def screen_command(function, mode, count):
    """Module 3 command of the ST driver on ACSI ID 1: a screen (2) or palette (3)."""
    return [0x20, ord("Q"), ord("V"), 3, function, mode, (count >> 16) & 255, (count >> 8) & 255, count & 255]


def planar(width, height, planes, index_of):
    """Video memory in interleaved bitplanes: per 16 pixels one word per plane."""
    out = bytearray()
    for y in range(height):
        for group in range(width // 16):
            words = [0] * planes
            for i in range(16):
                index = index_of(group * 16 + i, y)
                for p in range(planes):
                    if index >> p & 1:
                        words[p] |= 0x8000 >> i
            for w in words:
                out += w.to_bytes(2, "big")
    assert len(out) == 32000
    return bytes(out)


# Palette words and the colour each shows: 4 bits per colour, the STE's extra low
# bit on top of each nibble; an ST's 7 is 14 of 15.
PALETTE = [
    (0x000, (0, 0, 0)), (0x700, (238, 0, 0)), (0x070, (0, 238, 0)), (0x007, (0, 0, 238)),
    (0x777, (238, 238, 238)), (0xF00, (255, 0, 0)), (0x0F0, (0, 255, 0)), (0x00F, (0, 0, 255)),
    (0x123, (34, 68, 102)), (0x456, (136, 170, 204)), (0x8AC, (17, 85, 153)), (0x888, (17, 17, 17)),
    (0xFFF, (255, 255, 255)), (0x321, (102, 68, 34)), (0x0FF, (0, 255, 255)), (0x555, (170, 170, 170)),
]


class Screencast(PageTest):
    def show(self, mode, palette_words, video):
        palette = b"".join(w.to_bytes(2, "big") for w in palette_words)
        self.assertEqual(0, self.device.st(screen_command(3, mode, 32), palette)[0])
        self.assertEqual(0, self.device.st(screen_command(2, mode, 32000), video)[0])

    def canvas(self, points):
        return self.script("""
            const c = document.getElementById('screen');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            return [c.width, c.height, arguments[0].map(([x, y]) => {
              const i = (y * c.width + x) * 4;
              return [d[i], d[i + 1], d[i + 2]];
            })];""", points)

    def wait_canvas(self, width, height, expected):
        points = [list(p) for p in expected]
        want = [width, height, [list(expected[p]) for p in expected]]
        wait_for("the screen in the canvas", lambda: self.canvas(points) == want, timeout=15)

    def test_screens_the_st_sends_show_with_their_palette(self):
        self.open("/remote.html")
        self.wait_text("low resolution")
        cases = [
            # mode, size, planes, colour index of a pixel, palette words, expected colour of an index
            ("low", 0, 320, 200, 4, lambda x, y: (x + y) % 16, [w for w, _ in PALETTE],
             lambda i: PALETTE[i][1]),
            ("medium", 1, 640, 200, 2, lambda x, y: (x // 3 + y) % 4, [w for w, _ in PALETTE[4:]] + [0] * 4,
             lambda i: PALETTE[4 + i][1]),
            # High resolution is black on white whatever the ST's palette says.
            ("high", 2, 640, 400, 1, lambda x, y: (x // 5 + y // 2) % 2, [0x700, 0x070] + [0] * 14,
             lambda i: (255, 255, 255) if i == 0 else (0, 0, 0)),
        ]
        for name, mode, width, height, planes, index_of, words, colour in cases:
            with self.subTest(resolution=name):
                self.show(mode, words, planar(width, height, planes, index_of))
                points = [(x, 0) for x in range(18)] + [(width - 1, height - 1), (width // 2, height // 2),
                                                        (37, 11), (width - 17, 3), (5, height - 1)]
                self.wait_canvas(width, height, {p: colour(index_of(*p)) for p in points})
                self.wait_text(name + " resolution")
                self.shot(name)
        self.assert_no_page_errors()

    def test_vbl_switch_and_screenshot_request(self):
        self.open("/remote.html")
        self.wait_text("low resolution")
        self.browser.find_element(By.ID, "vbl").click()
        wait_for("the switch on the device",
                 lambda: self.device.json("/app/screencast/screenshot_query_vbl") == {"screenShotVblEnabled": True})
        self.open("/remote.html")
        wait_for("the switch shown as on", lambda: self.browser.find_element(By.ID, "vbl").is_selected())
        self.browser.find_element(By.ID, "shot").click()
        self.wait_text("Screenshot asked for")
        # The ST driver learns both with its screenshot-configuration call.
        status, data = self.device.st([0x20, ord("Q"), ord("V"), 3, 4])
        self.assertEqual((0, b"\x01\x01"), (status, data[:2]))
        self.assert_no_page_errors()


class RemoteInput(PageTest):
    def test_key_typed_reaches_the_st_as_make_and_break(self):
        self.open("/remote.html")
        self.wait_text("low resolution")
        frame = self.browser.find_element(By.ID, "frame")
        ActionChains(self.browser).move_to_element(frame).click().perform()
        wait_for("the screen to take the keyboard",
                 lambda: self.script("return document.activeElement.id") == "frame")
        # Headless Chromium may also hand over the mouse; either way the keyboard is taken.
        wait_for("the capture shown", lambda: "keyboard go" in self.browser.find_element(By.ID, "state").text.lower())
        self.shot("capturing")
        ActionChains(self.browser).send_keys("a").perform()
        self.assertEqual(b"\x1e\x9e", self.device.read_ikbd(2))
        ActionChains(self.browser).key_down(Keys.SHIFT).send_keys(Keys.ARROW_UP).key_up(Keys.SHIFT).perform()
        self.assertEqual(b"\x2a\x48\xc8\xaa", self.device.read_ikbd(4))
        self.assert_no_page_errors()

    def test_mouse_taken_by_the_screen_moves_and_clicks_on_the_st(self):
        self.open("/remote.html")
        self.wait_text("low resolution")
        ActionChains(self.browser).move_to_element(self.browser.find_element(By.ID, "frame")).click().perform()
        wait_for("the pointer lock", lambda: self.script("return !!document.pointerLockElement"))
        ActionChains(self.browser).move_by_offset(12, 7).perform()
        # Relative mouse reports: header F8 (+2 left button), then X and Y as signed bytes.
        moved = [0, 0]
        while moved != [12, 7]:
            packet = self.device.read_ikbd(3)
            self.assertEqual(3, len(packet), "motion so far: %r" % moved)
            self.assertEqual(0xF8, packet[0])
            moved[0] += int.from_bytes(packet[1:2], "big", signed=True)
            moved[1] += int.from_bytes(packet[2:3], "big", signed=True)
            self.assertTrue(abs(moved[0]) <= 12 and abs(moved[1]) <= 7, moved)
        ActionChains(self.browser).click().perform()
        self.assertEqual(b"\xfa\x00\x00\xf8\x00\x00", self.device.read_ikbd(6))
        self.assert_no_page_errors()


class Debug(PageTest):
    def test_log_level_and_a_missing_download_say_what_happened(self):
        self.open("/app/debug")
        self.wait_text("qv_dd.prg")
        self.browser.find_element(By.CSS_SELECTOR, "#loglevel select option[value=ll3]").click()
        self.browser.find_element(By.CSS_SELECTOR, "#loglevel button").click()
        self.wait_text("Log level set: Debug.")
        self.assertIn("Log level changed from web to level 3", self.device.log())

        self.expected_failures.append("/app/debug/get_qvconf_prg")
        self.browser.find_element(By.LINK_TEXT, "qv_conf.tos").click()
        self.wait_text("qv_conf.tos could not be fetched: 404 Not Found")
        self.shot("missing-download")
        self.assert_no_page_errors()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--shots", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
