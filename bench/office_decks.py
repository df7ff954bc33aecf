#!/usr/bin/env python3
"""Writes two large PowerPoint decks for the office readers' memory bench:
  four.pptx     four slides of 60 MiB of slide XML each (240 MiB), short
                lines that repeat, so the file is about a MB
  sixteen.pptx  sixteen slides of 15 MiB each (240 MiB), every eighth line
                numbered, so the file is a few MB
Both stay under the reader's budget of 256 MiB per document, so all of
their text is read. The XML is written in pieces, never held whole.
  bench/office_decks.py FOLDER
"""
import os
import sys
import zipfile

MIB = 1 << 20
NS = ('xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
      'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
      'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"')
WORDS = ("revenue grew in the north while costs held steady and the team shipped on time").split()


# Short lines, as a long list or table dump pasted into a deck has them:
# the cost of reading is then in the number of lines, not their length.
def sentence(k, numbered):
    text = " ".join(WORDS[(k + j) % len(WORDS)] for j in range(1 + k % 3))
    if numbered:
        return "%d. %s" % (k, text)
    return text + (" &amp; more" if k % 4 == 0 else "")


def paragraph(k, numbered):
    # Unnumbered: a few lines over again. Numbered: every eighth line its own.
    numbered = numbered and k % 8 == 0
    if not numbered:
        k %= 12
    return '<a:p><a:r><a:rPr lang="en-US"/><a:t>%s</a:t></a:r></a:p>' % sentence(k, numbered)


def slide(out, n, size, numbered):
    head = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n<p:sld %s><p:cSld><p:spTree>'
            '<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>'
            '<p:sp><p:nvSpPr><p:cNvPr id="2" name="Title %d"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>'
            '<p:txBody><a:bodyPr/><a:p><a:r><a:t>Slide %d</a:t></a:r></a:p></p:txBody></p:sp>'
            '<p:sp><p:nvSpPr><p:cNvPr id="3" name="Body"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>'
            '<p:txBody><a:bodyPr/>' % (NS, n, n))
    tail = '</p:txBody></p:sp></p:spTree></p:cSld></p:sld>'
    written = len(head) + len(tail)
    out.write(head.encode())
    k = n * 1000003 if numbered else 0
    piece = []
    while written < size:
        p = paragraph(k, numbered)
        k += 1
        piece.append(p)
        written += len(p)
        if len(piece) == 4096:
            out.write("".join(piece).encode())
            piece = []
    out.write("".join(piece).encode())
    out.write(tail.encode())


def deck(path, slides, size, numbered):
    types = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
             '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
             '<Default Extension="xml" ContentType="application/xml"/>'
             '<Override PartName="/ppt/presentation.xml" ContentType="application/'
             'vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>')
    for n in range(1, slides + 1):
        types += ('<Override PartName="/ppt/slides/slide%d.xml" ContentType="application/'
                  'vnd.openxmlformats-officedocument.presentationml.slide+xml"/>' % n)
    types += '</Types>'
    ids = "".join('<p:sldId id="%d" r:id="rId%d"/>' % (255 + n, n) for n in range(1, slides + 1))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("[Content_Types].xml", types)
        z.writestr("ppt/presentation.xml",
                   '<?xml version="1.0" encoding="UTF-8"?><p:presentation %s><p:sldIdLst>%s'
                   '</p:sldIdLst></p:presentation>' % (NS, ids))
        for n in range(1, slides + 1):
            with z.open("ppt/slides/slide%d.xml" % n, "w", force_zip64=True) as out:
                slide(out, n, size, numbered)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    deck(os.path.join(folder, "four.pptx"), 4, 60 * MIB, False)
    deck(os.path.join(folder, "sixteen.pptx"), 16, 15 * MIB, True)
    for name in ("four.pptx", "sixteen.pptx"):
        print("%s %d bytes" % (name, os.path.getsize(os.path.join(folder, name))))


if __name__ == "__main__":
    main()
