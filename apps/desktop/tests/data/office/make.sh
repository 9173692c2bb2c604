#!/bin/sh
# Makes the Office fixtures of the intake road: a Word document with python3-docx, and a
# presentation that LibreOffice converts from a flat OpenDocument file.
set -e
cd "$(dirname "$0")"
/usr/bin/python3 - <<'PY'
import docx
d = docx.Document()
d.core_properties.author = "Quilo tests"
d.add_heading("Tidal Marshes and Their Birds", level=1)
d.add_paragraph("Salt marshes flood twice a day with the tide, and the birds that feed on them "
                "follow the water line as it rises and falls across the mud.")
d.add_heading("Counting waders", level=2)
d.add_paragraph("Volunteers counted redshank, curlew and dunlin at low tide on the first "
                "Sunday of every month for three winters running.")
d.save("marshes.docx")
PY
cat > deck.fodp <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation>
  <draw:page draw:name="one">
   <draw:frame svg:x="2cm" svg:y="2cm" svg:width="22cm" svg:height="3cm"><draw:text-box>
    <text:p>Glaciers of the Northern Andes</text:p></draw:text-box></draw:frame>
   <draw:frame svg:x="2cm" svg:y="6cm" svg:width="22cm" svg:height="10cm"><draw:text-box>
    <text:p>The glaciers near the equator lost half their area between the surveys of 1985 and 2015.</text:p>
   </draw:text-box></draw:frame>
  </draw:page>
  <draw:page draw:name="two">
   <draw:frame svg:x="2cm" svg:y="2cm" svg:width="22cm" svg:height="10cm"><draw:text-box>
    <text:p>Meltwater feeds the rivers that several mountain towns drink from during the dry season.</text:p>
   </draw:text-box></draw:frame>
  </draw:page>
 </office:presentation></office:body>
</office:document>
XML
soffice --headless --convert-to pptx deck.fodp >/dev/null
rm deck.fodp
