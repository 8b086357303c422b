#!/usr/bin/env python3
"""The web console in a real browser: headless Chromium, driven by Selenium, against
`orvane-station serve` over a simulated station's files.

The forms must write the files the agent reads (checked by parsing them); an antenna check started
from the page must show its progress bar moving, then the verdict and the two plots with the run's
data points. A small stand-in for the agent plays its part of the antenna-check files, one step at a
time, each step only once the page has shown the one before: nothing here waits on wall time.

Every page's screenshot goes to ORVANE_SCREENSHOT_DIR.

    ORVANE_STATION_BIN=build/release/orvane-station python3 tests/browser/console_browser_test.py
"""

import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException, WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

STATION_BIN = os.environ.get("ORVANE_STATION_BIN", "build/release/orvane-station")
SHOTS = os.environ.get("ORVANE_SCREENSHOT_DIR", os.path.join(tempfile.gettempdir(), "orvane-console-screenshots"))
LIMIT = 30  # seconds any one wait may take before the test fails (a hang guard, not a timing)

RECEIVER_ID = "1f3a9c0b-77d2-e401"


def write_json(path, doc):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(doc, f, indent=1)
    os.replace(tmp, path)


def read_json(path):
    with open(path) as f:
        return json.load(f)


def browser_binary():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def sweep_points():
    freq, avg, peak = [], [], []
    for i in range(128):
        centre = 961 + 2 * i
        for k in range(4):
            f = centre - 0.75 + 0.5 * k
            freq.append(round(f, 2))
            a = -62.0 + (8.0 if 1085 <= f <= 1095 else 0.0) + (k % 2) * 0.4
            avg.append(round(a, 1))
            peak.append(round(a + 6.0 + (20.0 if 1151 <= f < 1160 else 0.0), 1))
    return {"start_mhz": 960, "stop_mhz": 1216, "step_mhz": 2, "bin_mhz": 0.5, "gain_db": 29.7,
            "sample_rate": 2400000, "fft_size": 512, "freq_mhz": freq, "avg_db": avg, "peak_db": peak,
            "floor_db": -62.0, "seconds": 40.2,
            "marks": [{"name": "DME ground replies", "lo_mhz": 962, "hi_mhz": 1024},
                      {"name": "1090 ADS-B", "lo_mhz": 1089, "hi_mhz": 1091}]}


LADDER = [
    {"gain_db": 19.7, "seconds": 5.0, "noise_dbfs": -48.1, "clip_pct": 0, "msgs": 1200, "msgs_per_s": 240.0,
     "df17": 700, "df11": 400, "other": 100, "strong_pct": 1.0, "mean_signal_dbfs": -20.0, "max_signal_dbfs": -5.0},
    {"gain_db": 29.7, "seconds": 5.0, "noise_dbfs": -44.0, "clip_pct": 0, "msgs": 1250, "msgs_per_s": 250.0,
     "df17": 720, "df11": 420, "other": 110, "strong_pct": 2.0, "mean_signal_dbfs": -18.0, "max_signal_dbfs": -4.0},
    {"gain_db": 38.6, "seconds": 5.0, "noise_dbfs": -40.2, "clip_pct": 0.2, "msgs": 1300, "msgs_per_s": 260.0,
     "df17": 740, "df11": 430, "other": 130, "strong_pct": 12.0, "mean_signal_dbfs": -12.0, "max_signal_dbfs": -1.0},
]


class Station:
    """A station's folders as the agent leaves them, and the console serving them."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="orvane-browser-")
        self.data = os.path.join(self.root, "data")
        self.settings = os.path.join(self.root, "settings")
        self.console = os.path.join(self.root, "console")
        for d in (self.data, self.settings, self.console):
            os.makedirs(d)
        write_json(os.path.join(self.data, "receivers.json"), {
            "schemaVersion": 1, "updatedAt": "2026-12-17T10:00:00Z", "receivers": [
                {"key": "1-3", "serial": "ADSB0001", "product": "RTL2838UHIDIR", "index": 0, "role": "adsb",
                 "frequencyHz": 1090000000, "beastPort": 30005, "receiverId": RECEIVER_ID},
                {"key": "1-4", "serial": "00000001", "product": "RTL2838UHIDIR", "index": 1, "role": "uat",
                 "frequencyHz": 978000000, "receiverId": "2a4b6c8d-0011-2233"}]})
        write_json(os.path.join(self.data, "device-public.json"),
                   {"agent_version": "0.5.17-feeder", "device_id": "dev-browser-1", "registered": True,
                    "updated_at": "2026-12-17T10:00:00Z"})
        write_json(os.path.join(self.data, "feed-status.json"), {
            "agent_version": "0.5.17-feeder", "autogain_mode": "ramp", "connected": True,
            "decoder_1090": "dump1090", "gain_1090": "autogain:38.6", "mode": "feeding", "strong_pct": 2.5,
            "transport": "direct", "updated_at": "2026-12-17T10:00:00Z",
            "update_state": {"max_failures": 3, "retry_after_s": 21600,
                             "last_result": {"version": "0.5.17", "status": "installed",
                                             "at": "2026-12-01T03:00:00Z"}}})
        write_json(os.path.join(self.data, "autogain.json"), {"v": 1, "dongles": {"1-3": {
            "v": 1, "dongle_key": "1-3", "mode": "ramp", "gain": 38.6, "idx": 21, "since": "2026-12-17T08:00:00Z",
            "history": [
                {"ts": "2026-12-17T06:00:00Z", "phase": "ramp", "action": "down", "from": 43.9, "to": 42.1,
                 "reason": "clipping", "pct": 1.2, "strong_pct": 9.0, "msgs": 5000, "kept_h": 0.5},
                {"ts": "2026-12-17T07:00:00Z", "phase": "ramp", "action": "down", "from": 42.1, "to": 40.2,
                 "reason": "clipping", "pct": 0.9, "strong_pct": 7.0, "msgs": 6000, "kept_h": 0.5},
                {"ts": "2026-12-17T08:00:00Z", "phase": "ramp", "action": "down", "from": 40.2, "to": 38.6,
                 "reason": "clipping", "pct": 0.4, "strong_pct": 4.0, "msgs": 7000, "kept_h": 0.5}]}}})
        self.proc = subprocess.Popen(
            [STATION_BIN, "--data-dir", self.data, "--settings-dir", self.settings, "--console-dir", self.console,
             "serve", "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        marker = "listens on "
        if marker not in line:
            self.proc.kill()
            raise RuntimeError("the console did not start: " + line + self.proc.stdout.read())
        self.url = line.split(marker, 1)[1].strip().rstrip("/")

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)


class FakeAgent(threading.Thread):
    """The agent's part of an antenna check: takes the request, then writes one status after the
    other, each once the page has shown the one before (`advance`), then the result."""

    STEPS = [("stopping_decoder", 0.0, "Pausing the receiver's decoder"),
             ("sweep", 0.17, "Scanning 960-1215 MHz for radar, DME and local noise"),
             ("ladder", 0.52, "Listening on 1090 MHz at 29.7 dB gain (2 of 3)"),
             ("restoring", 0.97, "Restarting the receiver's decoder")]

    def __init__(self, station):
        super().__init__(daemon=True)
        self.station = station
        self.check = os.path.join(station.data, "antenna-check")
        os.makedirs(self.check, exist_ok=True)
        self.advance = threading.Semaphore(0)
        self.request = None
        self.error = None

    def status(self, state, progress, message, **extra):
        doc = {"requestId": self.request["requestId"], "mode": "check", "state": state, "message": message,
               "progress": progress, "receiverId": self.request["receiverId"],
               "updatedAt": datetime.datetime.utcnow().isoformat() + "Z", "agentVersion": "0.5.17-feeder"}
        doc.update(extra)
        write_json(os.path.join(self.check, "status.json"), doc)

    def run(self):
        try:
            req = os.path.join(self.station.data, "requests", "antenna-check-request.json")
            waited = threading.Event()
            for _ in range(LIMIT * 20):
                if os.path.exists(req):
                    break
                waited.wait(0.05)
            self.request = read_json(req)
            os.remove(req)
            for state, progress, message in self.STEPS:
                self.status(state, progress, message)
                if not self.advance.acquire(timeout=LIMIT):
                    raise RuntimeError("the page never showed " + state)
            now = datetime.datetime.utcnow().replace(microsecond=0).isoformat() + "Z"
            write_json(os.path.join(self.check, "last-check.json"), {
                "schema": 1, "kind": "check", "request_id": self.request["requestId"],
                "receiver_id": self.request["receiverId"], "started_at": now, "finished_at": now, "pause_s": 61.0,
                "status": "ok", "decoder_restored": True, "sweep": sweep_points(), "ladder": LADDER,
                "verdict": {"code": "overload", "title": "Overload at 38.6 dB (12% strong messages, 0.20% clipped samples)",
                            "text": "Strong nearby aircraft or transmitters overload the receiver at this gain. "
                                    "Lower the gain to about 19.7 dB.",
                            "findings": [{"code": "overload", "level": "warn",
                                          "title": "Overload at 38.6 dB (12% strong messages, 0.20% clipped samples)",
                                          "advice": "Lower the gain to about 19.7 dB."}],
                            "suggested_gain_db": 19.7, "current_gain": "autogain:38.6",
                            "current_gain_step_db": 38.6, "metrics": {}, "rules_version": 2}})
            self.status("done", 1.0, "Done. Feeding resumed on this receiver.", resultFile="last-check.json",
                        decoderRestored=True)
        except Exception as e:  # reported by the test
            self.error = e


class ConsoleBrowser(unittest.TestCase):
    def setUp(self):
        browser = browser_binary()
        if browser is None or not shutil.which("chromedriver"):
            self.fail("chromium and chromium-driver are not installed (scripts/setup)")
        self.station = Station()
        self.addCleanup(self.station.close)
        self.profile = tempfile.mkdtemp(prefix="orvane-chromium-")
        self.addCleanup(shutil.rmtree, self.profile, True)
        opts = webdriver.ChromeOptions()
        opts.binary_location = browser
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=420,900", "--user-data-dir=" + self.profile):
            opts.add_argument(flag)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            opts.add_argument("--no-sandbox")  # Chromium does not start as root otherwise
        self.driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts)
        self.addCleanup(self.driver.quit)
        self.driver.set_page_load_timeout(LIMIT)
        os.makedirs(SHOTS, exist_ok=True)

    def open(self, path):
        self.driver.get(self.station.url + path)

    def shot(self, name):
        # The whole page, as tall as it is.
        height = self.driver.execute_script("return document.documentElement.scrollHeight")
        self.driver.set_window_size(420, max(900, height))
        self.driver.save_screenshot(os.path.join(SHOTS, name + ".png"))

    def wait_for(self, what, cond):
        # A page that reloads itself may go away between finding an element and reading it.
        return WebDriverWait(self.driver, LIMIT, poll_frequency=0.05,
                             ignored_exceptions=(NoSuchElementException, StaleElementReferenceException,
                                                 WebDriverException)).until(
                                 lambda d: cond(d), message=what)

    def test_ConsentAndLocation(self):
        self.open("/")
        self.assertIn("registered as dev-browser-1", self.driver.find_element(By.ID, "facts").text)
        self.shot("station")
        self.open("/settings")
        self.driver.find_element(By.CSS_SELECTOR, "input[name=choice][value=preview]").click()
        self.driver.find_element(By.ID, "consent-save").click()
        self.wait_for("consent notice", lambda d: "Consent saved" in d.find_element(By.TAG_NAME, "main").text)
        consent = read_json(os.path.join(self.station.settings, "feeding-consent.json"))
        self.assertEqual(consent["choice"], "preview")

        for field, value in (("latitude", "52.5200"), ("longitude", "13.4050"), ("height", "12")):
            box = self.driver.find_element(By.ID, field)
            box.clear()
            box.send_keys(value)
        self.driver.find_element(By.ID, "location-save").click()
        self.wait_for("location notice", lambda d: "Location saved" in d.find_element(By.TAG_NAME, "main").text)
        loc = read_json(os.path.join(self.station.settings, "receiver-location.json"))
        self.assertAlmostEqual(loc["latitude"], 52.52)
        self.assertAlmostEqual(loc["longitude"], 13.405)
        self.assertAlmostEqual(loc["antennaHeightAglFeet"], 39.4, places=1)
        self.shot("settings")

        self.open("/")
        self.assertIn("52.520000, 13.405000", self.driver.find_element(By.ID, "facts").text)
        self.assertIn("preview", self.driver.find_element(By.ID, "facts").text)
        self.open("/gain")
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, "svg.autogain-plot").get_attribute("data-points"), "3")
        self.shot("gain")
        self.open("/update")
        self.assertIn("installed 0.5.17", self.driver.find_element(By.TAG_NAME, "main").text)
        self.shot("update")

    def test_RoleOverride(self):
        self.open("/receivers")
        Select(self.driver.find_element(By.ID, "role-1-4")).select_by_value("off")
        self.driver.find_element(By.ID, "role-save-1-4").click()
        self.wait_for("role notice", lambda d: "Role saved" in d.find_element(By.TAG_NAME, "main").text)
        overrides = read_json(os.path.join(self.station.data, "receiver-role-overrides.json"))
        self.assertEqual(overrides, [{"serial": "00000001", "product": "RTL2838UHIDIR", "port": "1-4", "role": "off"}])
        self.assertEqual(Select(self.driver.find_element(By.ID, "role-1-4")).first_selected_option.text, "off")
        self.shot("receivers")

    def test_AntennaCheck(self):
        agent = FakeAgent(self.station)
        agent.start()
        self.open("/antenna")
        self.shot("antenna-start")
        self.driver.find_element(By.ID, "antenna-start").click()
        request = os.path.join(self.station.data, "requests", "antenna-check-request.json")

        # The bar follows the agent's status through the page's own reloads.
        seen = []
        for i, (state, progress, _) in enumerate(FakeAgent.STEPS):
            def shows(d, state=state):
                # Read in one go from one document: the page reloads itself every second.
                now = d.execute_script(
                    "const s = document.getElementById('run-state'), p = document.getElementById('progress');"
                    "return s && p ? [s.dataset.state, p.value] : null;")
                return (float(now[1]),) if now and now[0] == state else False
            seen.append(self.wait_for("the page showing " + state, shows)[0])
            if i == 1:
                self.shot("antenna-running")
            agent.advance.release()
        self.assertEqual(seen, [p for _, p, _ in FakeAgent.STEPS], "the bar did not follow the run")
        self.assertEqual(seen, sorted(seen))
        self.assertFalse(os.path.exists(request), "the agent took the request")
        self.assertIsNone(agent.error)

        verdict = self.wait_for("the verdict", lambda d: d.find_elements(By.ID, "verdict"))[0]
        self.assertIn("Overload at 38.6 dB", verdict.text)
        self.assertIn("Lower the gain to about 19.7 dB.", verdict.text)
        result = read_json(os.path.join(self.station.data, "antenna-check", "last-check.json"))
        self.assertEqual(result["request_id"], agent.request["requestId"])

        sweep = self.driver.find_element(By.ID, "sweep-plot")
        self.assertEqual(sweep.get_attribute("data-points"), "512")
        avg = sweep.find_element(By.CSS_SELECTOR, "polyline.sweep-avg")
        self.assertEqual(len(avg.get_attribute("points").split()), len(result["sweep"]["freq_mhz"]))
        bars = self.driver.find_elements(By.CSS_SELECTOR, "#ladder-plot rect.ladder-step")
        self.assertEqual([b.get_attribute("data-msgs") for b in bars], [str(s["msgs"]) for s in LADDER])
        self.assertEqual([b.get_attribute("data-gain") for b in bars], ["%.1f" % s["gain_db"] for s in LADDER])
        self.shot("antenna-result")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
