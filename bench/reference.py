#!/usr/bin/env python3
"""The library's listing, lore index and lore search written plainly in CPython,
straight from the rules the program follows, for the floor benchmark
(bench/library_floor.cpp) to measure against and to compare results with.

Rules taken as the program has them where they leave a choice: a list or an object in
a searched field contributes the texts of its elements (joined by blanks); a name or
image in a companion that is not text is passed over.

    reference.py ROOT QUESTIONS.json OUT.json RUNS SEARCH_ROUNDS [SEARCH_QUESTIONS]
    reference.py --listing-rss ROOT     prints the peak RSS (KiB) after one listing
"""
import difflib
import json
import os
import re
import resource
import sys
import time

FOLDERS = ["creatures", "items", "npcs", "characters", "stories", "documents", "spells"]
SEARCHED = ["race", "occupation", "description", "bio", "secrets", "history", "plot",
            "antagonist", "theme"]
MD_IMAGE = re.compile(r"!\[.*?\]\((.*?)\)")
HTML_IMAGE = re.compile(r"<img.*?src=[\"'](.*?)[\"']")


# --- listing -------------------------------------------------------------------------

def text_or_none(v):
    return v if isinstance(v, str) and v else None


def parse_file_preview(full, fname, folder):
    name = fname[:-3].replace("_", " ")
    image = ""
    companion = full[:-3] + ".json"
    if os.path.exists(companion):
        try:
            with open(companion, encoding="utf-8") as f:
                j = json.load(f)
            if not isinstance(j, dict):
                raise ValueError("not an object")
            data = {}
            if "data" in j:
                if not isinstance(j["data"], dict):
                    raise ValueError("'data' is not an object")
                data = j["data"]
            img = text_or_none(data.get("imageUrl")) or text_or_none(j.get("imageUrl"))
            if img:
                image = img
            n = text_or_none(data.get("name")) or text_or_none(j.get("name"))
            if n:
                name = n
        except Exception as e:  # noqa: BLE001 - a listing never fails for one file
            print("[FILE] Preview JSON Fehler " + companion + ": " + str(e))
    if not image:
        try:
            with open(full, encoding="utf-8") as f:
                head = f.read(4096)
            if head.startswith("# "):
                name = head.split("\n", 1)[0][2:].strip()
            m = MD_IMAGE.search(head)
            if m:
                image = m.group(1)
            else:
                m = HTML_IMAGE.search(head)
                if m:
                    image = m.group(1)
        except Exception as e:  # noqa: BLE001
            print("[FILE] Preview MD Fehler " + full + ": " + str(e))
    return {"name": name, "path": full, "imageUrl": image, "type": folder}


def category_listing(root, folder):
    path = os.path.join(root, folder)
    if not os.path.isdir(path):
        return []
    out = []
    for fname in os.listdir(path):
        full = os.path.join(path, fname)
        if fname.endswith(".md") and not os.path.isdir(full):
            out.append(parse_file_preview(full, fname, folder))
    out.sort(key=lambda r: r["name"])
    return out


def all_files(root):
    return {folder: category_listing(root, folder) for folder in FOLDERS}


# --- lore index ------------------------------------------------------------------------

def text_form(v):
    if isinstance(v, bool):
        return "True" if v else "False"
    if v is None:
        return ""
    if isinstance(v, (list, dict)):
        parts = [text_form(x) for x in (v.values() if isinstance(v, dict) else v)]
        return " ".join(p for p in parts if p)
    if isinstance(v, float):
        return json.dumps(v)
    return str(v)


def build_index(base):
    index = []
    for dirpath, _dirnames, filenames in os.walk(base):
        for fname in filenames:
            if not fname.endswith(".json") or fname.startswith("backup_"):
                continue
            path = os.path.join(dirpath, fname)
            try:
                with open(path, encoding="utf-8") as f:
                    content = f.read().strip()
                if not content:
                    continue
                record = json.loads(content)
                if not isinstance(record, dict):
                    raise ValueError("not an object")
                folder = os.path.basename(dirpath)
                label = "General" if folder == "library" else folder.capitalize()
                data = record.get("data")
                if isinstance(data, dict):
                    fields = data
                    if "type" in record:
                        if not isinstance(record["type"], str):
                            raise ValueError("type is not text")
                        label = record["type"].capitalize()
                else:
                    fields = record
                name = fields.get("name") or fields.get("title")
                if not name:
                    continue
                name = text_form(name)
                parts = [name] + [text_form(fields[k]) for k in SEARCHED if fields.get(k)]
                index.append((path, name, label, " ".join(parts).lower()))
            except Exception as e:  # noqa: BLE001
                print("[LORE] Fehler bei '" + fname + "': " + str(e))
    return index


def search(index, query, limit=3):
    if not query or len(query.strip()) < 2:
        return []
    q = query.lower()
    words = [w for w in q.split() if len(w) > 3]
    scored = []
    for i, (_path, name, _label, text) in enumerate(index):
        n = name.lower()
        if n in q:
            s = 50
        elif difflib.SequenceMatcher(None, q, n).ratio() > 0.7:
            s = 30
        elif any(w in n or difflib.SequenceMatcher(None, w, n).ratio() > 0.75 for w in words):
            s = 20
        else:
            s = sum(5 for w in words if w in text)
        if s > 0:
            scored.append((s, i))
    scored.sort(key=lambda x: -x[0])
    return [index[i][0] for _s, i in scored[:limit]]


# --- driver ----------------------------------------------------------------------------

def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def timed(fn, runs):
    fn()  # warm
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return median(times)


def main():
    if sys.argv[1] == "--listing-rss":
        listing = all_files(sys.argv[2])
        body = json.dumps(listing, ensure_ascii=False)
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, len(body))
        return
    root, questions_path, out_path = sys.argv[1], sys.argv[2], sys.argv[3]
    runs, rounds = int(sys.argv[4]), int(sys.argv[5])
    with open(questions_path, encoding="utf-8") as f:
        questions = json.load(f)
    searched = questions[: int(sys.argv[6])] if len(sys.argv) > 6 else questions

    out = {}
    out["listing_s"] = timed(lambda: all_files(root), runs)
    out["build_s"] = timed(lambda: build_index(root), runs)
    index = build_index(root)
    out["index"] = [list(e) for e in index]
    out["hits"] = {q: search(index, q, 1000000) for q in searched}
    per_question = []
    for q in searched:
        best = []
        for _ in range(rounds):
            t0 = time.perf_counter()
            search(index, q, 3)
            best.append(time.perf_counter() - t0)
        per_question.append(median(best))
    out["search_s"] = per_question
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False)
    with open(out_path + ".listing", "w", encoding="utf-8") as f:
        json.dump(all_files(root), f, ensure_ascii=False)


if __name__ == "__main__":
    main()
