/* Feature detection for the settings pages: the small subset of Modernizr's
   interface that the page script uses (Modernizr.input, Modernizr.inputtypes,
   Modernizr.formvalidation), and the "js" class on the document element. */
(function (window, document) {
  "use strict";

  var root = document.documentElement;
  var input = document.createElement("input");
  var result = { input: {}, inputtypes: {} };
  var classes = [];

  ["required", "pattern", "min", "max", "step", "maxlength", "autocomplete"].forEach(function (name) {
    result.input[name] = name in input;
  });

  ["number", "password", "search"].forEach(function (type) {
    input.setAttribute("type", type);
    result.inputtypes[type] = input.type === type;
  });

  result.formvalidation = typeof input.checkValidity === "function";

  Object.keys(result.input).forEach(function (name) {
    classes.push((result.input[name] ? "" : "no-") + "input-" + name);
  });
  Object.keys(result.inputtypes).forEach(function (type) {
    classes.push((result.inputtypes[type] ? "" : "no-") + "inputtype-" + type);
  });
  classes.push((result.formvalidation ? "" : "no-") + "formvalidation");

  root.className = root.className.replace(/(^|\s)no-js(\s|$)/, "$1$2") + " js " + classes.join(" ");
  window.Modernizr = result;
})(window, document);
