"""The timing and text comparison behind bench/docs_read.sh.

  docs_compare.py DOCTEXT WORKDIR ROUNDS PDF...

Each command runs ROUNDS times, taking turns with its rival; the best time
counts. The word share is the part of pdftotext's words that our text has
in the same order (the matching blocks of the two word lists)."""
import difflib
import os
import re
import subprocess
import sys
import time
import zipfile


def run(argv, out=None):
    start = time.perf_counter()
    with open(out or os.devnull, "wb") as f:
        subprocess.run(argv, stdout=f, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - start


def best(argvs, rounds, outs):
    times = [float("inf")] * len(argvs)
    for _ in range(rounds):
        for i, argv in enumerate(argvs):
            times[i] = min(times[i], run(argv, outs[i]))
    return times


def words(path):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    text = re.sub(r"^## Page \d+$", " ", text, flags=re.M)
    return re.findall(r"\w+", text.lower())


def share(ours, theirs):
    if not theirs:
        return 1.0
    m = difflib.SequenceMatcher(None, theirs, ours, autojunk=False)
    return sum(b.size for b in m.get_matching_blocks()) / len(theirs)


def make_office(work):
    import docx
    import openpyxl

    d = docx.Document()
    d.add_heading("Report", 0)
    for i in range(4000):
        if i % 100 == 0:
            d.add_heading(f"Section {i // 100}", 1)
        d.add_paragraph(f"Paragraph {i}: the quick brown fox jumps over the lazy dog, " * 3)
        if i % 500 == 0:
            t = d.add_table(rows=20, cols=5)
            for r in range(20):
                for c in range(5):
                    t.cell(r, c).text = f"r{r}c{c}"
    docx_path = os.path.join(work, "big.docx")
    d.save(docx_path)

    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    for r in range(1000):
        ws.append([f"text {r},{c}" if c % 3 == 0 else r * c + 0.5 for c in range(50)])
    xlsx_path = os.path.join(work, "big.xlsx")
    wb.save(xlsx_path)

    pptx_path = os.path.join(work, "big.pptx")
    with zipfile.ZipFile(pptx_path, "w", zipfile.ZIP_DEFLATED) as z:
        for n in range(1, 501):
            paras = "".join(f"<a:p><a:r><a:t>Slide {n} line {k} with some words</a:t></a:r></a:p>" for k in range(20))
            z.writestr(f"ppt/slides/slide{n}.xml",
                       '<p:sld xmlns:a="a" xmlns:p="p"><p:cSld><p:spTree><p:sp><p:txBody>'
                       + paras + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>")
    return docx_path, xlsx_path, pptx_path


def main():
    doctext, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    pdfs = sys.argv[4:]
    ours_total = theirs_total = 0.0
    print(f"{'PDF':42} {'pages':>5} {'ours s':>8} {'pdftotext s':>11} {'words':>6}")
    for pdf in pdfs:
        ours_out = os.path.join(work, "ours.txt")
        run([doctext, pdf], ours_out)
        with open(ours_out, "rb") as f:
            pages = len(re.findall(rb"^## Page \d+$", f.read(), flags=re.M))
        if pages == 0:
            print(f"{os.path.basename(pdf)[:42]:42} no text: {open(ours_out, 'rb').read()[:80]!r}")
            continue
        theirs_out = os.path.join(work, "theirs.txt")
        t_ours, t_theirs = best([[doctext, pdf], ["pdftotext", "-l", str(pages), pdf, "-"]],
                                rounds, [ours_out, theirs_out])
        ours_total += t_ours
        theirs_total += t_theirs
        s = share(words(ours_out), words(theirs_out))
        print(f"{os.path.basename(pdf)[:42]:42} {pages:5} {t_ours:8.3f} {t_theirs:11.3f} {s:6.1%}")
    print(f"{'PDF total':42} {'':5} {ours_total:8.3f} {theirs_total:11.3f}")

    docx_path, xlsx_path, pptx_path = make_office(work)
    print()
    print(f"{'Office':28} {'ours s':>8}  rival")
    out = os.path.join(work, "o.txt")
    t = best([[doctext, docx_path], ["docx2txt", docx_path, "-"], ["pandoc", "-t", "plain", docx_path]],
             rounds, [out, None, None])
    print(f"{'big.docx':28} {t[0]:8.3f}  docx2txt {t[1]:.3f}, pandoc -t plain {t[2]:.3f}")
    t = best([[doctext, xlsx_path], ["xlsx2csv", xlsx_path]], rounds, [out, None])
    print(f"{'big.xlsx (1000 x 50)':28} {t[0]:8.3f}  xlsx2csv {t[1]:.3f}")
    t = best([[doctext, pptx_path]], rounds, [out])
    print(f"{'big.pptx (500 slides)':28} {t[0]:8.3f}")


if __name__ == "__main__":
    main()
