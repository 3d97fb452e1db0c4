"""A stand-in for the editing host's scripting module, for tests.

It answers the calls the wrapper makes, from a state that the test sets with
reset(json_text), records every call in CALLS, and renders real files.
"""

import json
import os
import struct

STATE = {}
CALLS = []
_FAIL = set()


def reset(state_json):
    global STATE
    STATE = json.loads(state_json)
    CALLS.clear()
    _FAIL.clear()
    for name in STATE.pop("fail_on", []):
        _FAIL.add(name)


def state_json():
    return json.dumps(STATE)


def calls_json():
    return json.dumps(CALLS)


def _call(owner, name, *args):
    CALLS.append([owner, name, list(args)])
    if name in _FAIL:
        raise RuntimeError("host failed in " + name)


_NUMBER = (int, float)


def _expect(method, value, kinds, what):
    """Refuses an argument of another type than the scripting README gives,
    as the host does: a wrapper fault must fail the tests, not pass them."""
    if isinstance(value, bool) or not isinstance(value, kinds):
        raise TypeError("%s: %s must be %s, not %s" % (method, what, " or ".join(k.__name__ for k in kinds),
                                                     type(value).__name__))


def _expect_marker(method, frame, color, name, note, duration, custom_data):
    _expect(method, frame, _NUMBER, "frameId")
    for value, what in ((color, "color"), (name, "name"), (note, "note"), (custom_data, "customData")):
        _expect(method, value, (str,), what)
    _expect(method, duration, _NUMBER, "duration")


def _markers_in(markers):
    # The host keys markers by frame number, as floats.
    return {float(k): dict(v) for k, v in markers.items()}


def _key_text(frame):
    frame = float(frame)
    return str(int(frame)) if frame.is_integer() else repr(frame)


def _store_markers(owner, markers):
    owner["markers"] = {_key_text(k): v for k, v in sorted(markers.items())}


def _add_marker(owner, frame, color, name, note, duration, custom_data):
    markers = _markers_in(owner.get("markers", {}))
    if float(frame) in markers:
        return False
    markers[float(frame)] = {"color": color, "duration": duration, "note": note, "name": name,
                             "customData": custom_data}
    _store_markers(owner, markers)
    return True


class MediaPoolItem:
    def __init__(self, clip):
        self.clip = clip

    def GetName(self):
        _call("clip", "GetName")
        return self.clip["name"]

    def GetMetadata(self):
        _call("clip", "GetMetadata")
        return dict(self.clip.get("metadata", {}))

    def GetMarkers(self):
        _call("clip", "GetMarkers")
        return _markers_in(self.clip.get("markers", {}))

    def GetClipProperty(self, name=None):
        _call("clip", "GetClipProperty")
        props = self.clip.get("property", {})
        return dict(props) if name is None else props.get(name, "")

    def SetClipProperty(self, name, value):
        _call("clip", "SetClipProperty", name, value)
        _expect("SetClipProperty", name, (str,), "propertyName")
        self.clip.setdefault("property", {})[name] = value
        return True

    def AddMarker(self, frame, color, name, note, duration, custom_data=""):
        _call("clip", "AddMarker", frame, color, name, note, duration, custom_data)
        _expect_marker("MediaPoolItem.AddMarker", frame, color, name, note, duration, custom_data)
        return _add_marker(self.clip, frame, color, name, note, duration, custom_data)

    def DeleteMarkersByColor(self, color):
        _call("clip", "DeleteMarkersByColor", color)
        _expect("DeleteMarkersByColor", color, (str,), "color")
        self.clip["markers"] = {}
        return True


class Folder:
    def __init__(self, folder):
        self.folder = folder

    def GetName(self):
        _call("folder", "GetName")
        return self.folder["name"]

    def GetClipList(self):
        _call("folder", "GetClipList")
        return [MediaPoolItem(c) for c in self.folder.get("clips", [])]


class Timeline:
    def __init__(self, timeline):
        self.timeline = timeline

    def GetName(self):
        _call("timeline", "GetName")
        return self.timeline["name"]

    def GetMarkers(self):
        _call("timeline", "GetMarkers")
        return _markers_in(self.timeline.get("markers", {}))

    def GetStartTimecode(self):
        _call("timeline", "GetStartTimecode")
        return self.timeline.get("start_tc", "01:00:00:00")

    def GetUniqueId(self):
        _call("timeline", "GetUniqueId")
        return self.timeline.get("uid", "")

    def GetCurrentTimecode(self):
        _call("timeline", "GetCurrentTimecode")
        return self.timeline.get("current_tc", self.timeline.get("start_tc", "01:00:00:00"))

    def SetCurrentTimecode(self, tc):
        _call("timeline", "SetCurrentTimecode", tc)
        _expect("SetCurrentTimecode", tc, (str,), "timecode")
        self.timeline["current_tc"] = tc
        return True

    def GetSetting(self, name):
        _call("timeline", "GetSetting", name)
        _expect("GetSetting", name, (str,), "settingName")
        if name == "timelineFrameRate":
            return self.timeline.get("fps", "24")
        return ""

    def GetStartFrame(self):
        _call("timeline", "GetStartFrame")
        return self.timeline.get("start_frame", 86400)

    def GetEndFrame(self):
        _call("timeline", "GetEndFrame")
        return self.timeline.get("end_frame", 86400 + 240)

    def AddMarker(self, frame, color, name, note, duration, custom_data=""):
        _call("timeline", "AddMarker", frame, color, name, note, duration, custom_data)
        _expect_marker("Timeline.AddMarker", frame, color, name, note, duration, custom_data)
        return _add_marker(self.timeline, frame, color, name, note, duration, custom_data)

    def DeleteMarkerAtFrame(self, frame):
        _call("timeline", "DeleteMarkerAtFrame", frame)
        _expect("DeleteMarkerAtFrame", frame, _NUMBER, "frameNum")
        markers = _markers_in(self.timeline.get("markers", {}))
        found = markers.pop(float(frame), None) is not None
        _store_markers(self.timeline, markers)
        return found

    def DeleteMarkersByColor(self, color):
        _call("timeline", "DeleteMarkersByColor", color)
        _expect("DeleteMarkersByColor", color, (str,), "color")
        self.timeline["markers"] = {}
        return True


class MediaPool:
    def __init__(self, project):
        self.project = project

    def GetCurrentFolder(self):
        _call("media_pool", "GetCurrentFolder")
        folder = self.project.get("bin")
        return Folder(folder) if folder is not None else None

    def ImportMedia(self, items):
        # ImportMedia([items...]): file paths, or {clipInfo} maps with "FilePath".
        _call("media_pool", "ImportMedia", items)
        _expect("ImportMedia", items, (list,), "items")
        imported = []
        for item in items:
            _expect("ImportMedia", item, (str, dict), "each item")
            path = item if isinstance(item, str) else item.get("FilePath", "")
            folder = self.project.setdefault("bin", {"name": "Master", "clips": []})
            clip = {"name": os.path.basename(path), "metadata": {}, "markers": {}, "property": {}}
            folder.setdefault("clips", []).append(clip)
            imported.append(MediaPoolItem(clip))
        return imported

    def AppendToTimeline(self, items):
        _expect("AppendToTimeline", items, (list,), "clips")
        for item in items:
            _expect("AppendToTimeline", item, (MediaPoolItem,), "each clip")
        _call("media_pool", "AppendToTimeline", [i.clip["name"] for i in items])
        timeline = self.project.get("timeline")
        if timeline is None:
            return []
        timeline.setdefault("appended", []).extend(i.clip["name"] for i in items)
        return items


def _wav_bytes(seconds, rate=48000):
    frames = max(0, int(seconds * rate))
    data = b"\x00\x00" * frames
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" +
            struct.pack("<I", len(data)) + data)


class Project:
    def __init__(self, project):
        self.project = project

    def GetName(self):
        _call("project", "GetName")
        return self.project["name"]

    def GetMediaPool(self):
        _call("project", "GetMediaPool")
        return MediaPool(self.project)

    def GetCurrentTimeline(self):
        _call("project", "GetCurrentTimeline")
        timeline = self.project.get("timeline")
        return Timeline(timeline) if timeline is not None else None

    def GetRenderPresetList(self):
        _call("project", "GetRenderPresetList")
        return list(self.project.get("render_presets", []))

    def _settings(self):
        return self.project.setdefault("render_settings", {})

    def LoadRenderPreset(self, name):
        _call("project", "LoadRenderPreset", name)
        _expect("LoadRenderPreset", name, (str,), "presetName")
        if name not in self.project.get("render_presets", []):
            return False
        self.project["render_settings"] = {"preset": name}
        return True

    def SaveAsNewRenderPreset(self, name):
        _call("project", "SaveAsNewRenderPreset", name)
        _expect("SaveAsNewRenderPreset", name, (str,), "presetName")
        self.project.setdefault("render_presets", []).append(name)
        return True

    def SetCurrentRenderFormatAndCodec(self, fmt, codec):
        _call("project", "SetCurrentRenderFormatAndCodec", fmt, codec)
        _expect("SetCurrentRenderFormatAndCodec", fmt, (str,), "format")
        _expect("SetCurrentRenderFormatAndCodec", codec, (str,), "codec")
        self._settings()["format"] = fmt
        self._settings()["codec"] = codec
        return True

    def SetRenderSettings(self, settings):
        _expect("SetRenderSettings", settings, (dict,), "settings")
        _call("project", "SetRenderSettings", dict(settings))
        self._settings().update(settings)
        return True

    def AddRenderJob(self):
        _call("project", "AddRenderJob")
        jobs = self.project.setdefault("render_jobs", [])
        settings = dict(self._settings())
        job_id = "job-%d" % (len(jobs) + 1)
        if settings.get("format") == "tif":
            ext = "tif"
        elif settings.get("ExportAudio") and not settings.get("ExportVideo", True):
            ext = "wav"
        else:
            ext = "mov"
        jobs.append({"JobId": job_id, "TargetDir": settings.get("TargetDir", ""),
                     "OutputFilename": settings.get("CustomName", "render") + "." + ext,
                     "settings": settings, "status": "queued"})
        return job_id

    def GetRenderJobList(self):
        _call("project", "GetRenderJobList")
        return [{k: v for k, v in j.items() if k in ("JobId", "TargetDir", "OutputFilename")}
                for j in self.project.get("render_jobs", [])]

    def StartRendering(self, job_ids):
        _expect("StartRendering", job_ids, (list,), "jobIds")
        for job_id in job_ids:
            _expect("StartRendering", job_id, (str,), "each jobId")
        _call("project", "StartRendering", list(job_ids))
        timeline = self.project.get("timeline") or {}
        fps = float(timeline.get("fps", "24"))
        for job in self.project.get("render_jobs", []):
            if job["JobId"] not in job_ids:
                continue
            settings = job["settings"]
            frames = settings.get("MarkOut", 0) - settings.get("MarkIn", 0) + 1
            path = os.path.join(job["TargetDir"], job["OutputFilename"])
            with open(path, "wb") as out:
                out.write(_wav_bytes(frames / fps) if path.endswith(".wav") else b"rendered")
            job["status"] = "done"
        self.project["rendering_polls_left"] = self.project.get("rendering_polls", 1)
        return True

    def IsRenderingInProgress(self):
        _call("project", "IsRenderingInProgress")
        left = self.project.get("rendering_polls_left", 0)
        self.project["rendering_polls_left"] = max(0, left - 1)
        return left > 0


class ProjectManager:
    def GetCurrentProject(self):
        _call("project_manager", "GetCurrentProject")
        project = STATE.get("project")
        return Project(project) if project is not None else None


class Resolve:
    def GetProjectManager(self):
        _call("resolve", "GetProjectManager")
        return ProjectManager()

    def GetCurrentPage(self):
        _call("resolve", "GetCurrentPage")
        return STATE.get("page", "edit")

    def OpenPage(self, name):
        _call("resolve", "OpenPage", name)
        _expect("OpenPage", name, (str,), "pageName")
        STATE["page"] = name
        return True


# A program started by a test (not the test itself) reads its state from a file.
if os.environ.get("VANTREL_FAKE_RESOLVE_STATE"):
    with open(os.environ["VANTREL_FAKE_RESOLVE_STATE"], encoding="utf-8") as state_file:
        reset(state_file.read())


def scriptapp(name):
    _call("module", "scriptapp", name)
    if name != "Resolve" or not STATE.get("running", False):
        return None
    return Resolve()
