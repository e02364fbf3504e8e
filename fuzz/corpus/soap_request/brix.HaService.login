¯<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenc="http://schemas.xmlsoap.org/soap/encoding/"
 xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"
 xmlns:xsd="http://www.w3.org/2001/XMLSchema"
 xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<soapenv:Body>
<HaServiceLogin xmlns="urn:"><_this type="BrixHaService">ha-login</_this><username>s-username &lt;&amp;&gt;</username><password>s-password &lt;&amp;&gt;</password></HaServiceLogin>
</soapenv:Body>
</soapenv:Envelope>